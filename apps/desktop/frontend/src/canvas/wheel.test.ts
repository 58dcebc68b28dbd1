import { describe, expect, it } from "vitest";
import { readWheelMode, wheelProps, writeWheelMode } from "./wheel";

function memory(): Storage {
  const m = new Map<string, string>();
  return { getItem: (k) => m.get(k) ?? null, setItem: (k, v) => void m.set(k, v), removeItem: (k) => void m.delete(k), clear: () => m.clear(), key: () => null, length: 0 };
}

describe("the canvas's wheel", () => {
  it("zooms with a mouse until a trackpad is chosen, and keeps the choice", () => {
    const s = memory();
    expect(readWheelMode(s)).toBe("mouse");
    writeWheelMode("trackpad", s);
    expect(readWheelMode(s)).toBe("trackpad");
    s.setItem("lumenarch.canvas.wheel", "something else");
    expect(readWheelMode(s)).toBe("mouse");
  });

  it.each([
    ["mouse", { zoomOnScroll: true, panOnScroll: false }],
    ["trackpad", { zoomOnScroll: false, panOnScroll: true }],
  ] as const)("sets the flow view for a %s", (mode, want) => expect(wheelProps(mode)).toEqual(want));
});
