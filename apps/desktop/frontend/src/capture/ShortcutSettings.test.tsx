import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { FakeHost } from "../bridge/fake";
import { cleanup, render, until } from "../test/render";
import { ShortcutSettings } from "./ShortcutSettings";

let box: HTMLDivElement;
let host: FakeHost;
let refuse: string | null;

beforeEach(async () => {
  refuse = null;
  host = new FakeHost("main")
    .on("get_settings", () => ({ screenshot_shortcuts: { capture: "F1", paste: "F3" } }))
    .on("screenshot_shortcut_status", () => ({ error: refuse }))
    .on("screenshot_record_shortcut", () => null)
    .on("screenshot_set_shortcuts", () => {
      if (refuse) throw refuse;
      return null;
    });
  box = render(<ShortcutSettings />, { host });
  // The page's first reads answer inside act.
  await act(async () => {});
});

afterEach(cleanup);

const key = (which: string) => box.querySelector<HTMLElement>(`[data-shortcut=${which}] kbd`)!;
const buttonOf = (which: string, text: string) =>
  [...box.querySelectorAll<HTMLButtonElement>(`[data-shortcut=${which}] button`)].find((b) => b.textContent === text)!;
const down = (code: string, k: string, mods: KeyboardEventInit = {}) =>
  act(() => {
    window.dispatchEvent(new KeyboardEvent("keydown", { code, key: k, bubbles: true, ...mods }));
  });
const recordings = () => host.callsOf("screenshot_record_shortcut").map((c) => c.args.recording);

describe("the capture shortcut page", () => {
  it("records a combination, switches the global keys off meanwhile, and saves it", async () => {
    await until(() => key("capture").textContent === "F1", "the stored keys");
    act(() => buttonOf("capture", "录制").click());
    expect(key("capture").textContent).toBe("请按下组合键…");
    down("ShiftLeft", "Shift", { shiftKey: true, ctrlKey: true });
    expect(key("capture").textContent).toBe("Ctrl+Shift+");
    down("KeyA", "A", { shiftKey: true, ctrlKey: true });
    await until(() => host.callsOf("screenshot_set_shortcuts").length === 1, "the save");
    expect(host.callsOf("screenshot_set_shortcuts")[0].args).toEqual({ shortcuts: { capture: "Ctrl+Shift+A", paste: "F3" } });
    expect(recordings()).toEqual([true, false]);
    await until(() => key("capture").textContent === "Ctrl+Shift+A", "the new key");
  });

  it("gives up on Escape without saving", async () => {
    await until(() => key("paste").textContent === "F3", "the stored keys");
    act(() => buttonOf("paste", "录制").click());
    down("Escape", "Escape");
    expect(key("paste").textContent).toBe("F3");
    expect(recordings()).toEqual([true, false]);
    expect(host.callsOf("screenshot_set_shortcuts")).toEqual([]);
  });

  it("shows the program's refusal and keeps the old key", async () => {
    await until(() => key("capture").textContent === "F1", "the stored keys");
    refuse = "截图与贴图不能使用同一快捷键";
    act(() => buttonOf("capture", "录制").click());
    down("F3", "F3");
    await until(() => box.querySelector("[data-outcome=error]")?.textContent === refuse, "the refusal");
    expect(key("capture").textContent).toBe("F1");
    await until(() => !!box.querySelector("[data-status-error]")?.textContent?.includes(refuse!), "the status");
  });

  it("clears a key with its button", async () => {
    await until(() => key("paste").textContent === "F3", "the stored keys");
    act(() => buttonOf("paste", "清除").click());
    await until(() => key("paste").textContent === "未设置", "the cleared key");
    expect(host.callsOf("screenshot_set_shortcuts")[0].args).toEqual({ shortcuts: { capture: "F1", paste: "" } });
  });
});
