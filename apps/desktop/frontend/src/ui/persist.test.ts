import { describe, expect, it } from "vitest";
import { DEFAULTS, readState, writeState } from "./persist";

function store(text: string | null) {
  const data = new Map<string, string>();
  if (text !== null) data.set("lumenarch.window.main", text);
  return { getItem: (k: string) => data.get(k) ?? null, setItem: (k: string, v: string) => void data.set(k, v) };
}

describe("window state", () => {
  it("comes back as it was written", () => {
    const s = store(null);
    const state = { sidebarWidth: 300, inspectorWidth: 260, tileSize: 220, sort: "name" as const, lastPlace: "#/library?view=color%3Ablue", inspectorOpen: false };
    writeState(s, state);
    expect(readState(s)).toEqual(state);
  });

  it.each([
    ["nothing stored", null],
    ["not JSON", "{oops"],
    ["not an object", "42"],
    ["values of the wrong kind", '{"sidebarWidth":"wide","sort":"random","lastPlace":"https://x"}'],
  ])("falls back to the defaults: %s", (_n, text) => {
    expect(readState(store(text))).toEqual(DEFAULTS);
  });

  it("keeps sizes within their limits", () => {
    const s = readState(store('{"sidebarWidth":5000,"tileSize":1}'));
    expect(s.sidebarWidth).toBe(420);
    expect(s.tileSize).toBe(80);
  });
});
