import { describe, expect, it } from "vitest";
import { initialPage, pairOf, shortcutStep, type ShortcutAction } from "./shortcuts";

describe("the stored shortcut pair", () => {
  it.each([
    ["nothing stored", null, { capture: "F1", paste: "F3" }],
    ["one key stored", { capture: "Ctrl+Shift+A" }, { capture: "Ctrl+Shift+A", paste: "F3" }],
    ["a cleared key stays cleared", { capture: "", paste: null }, { capture: "", paste: "F3" }],
  ] as const)("%s", (_, stored, want) => expect(pairOf(stored)).toEqual(want));
});

describe("the shortcut page's state", () => {
  const run = (actions: ShortcutAction[]) => actions.reduce(shortcutStep, initialPage);
  const pair = { capture: "F1", paste: "F3" };
  it.each([
    ["a new recording forgets what was held", [{ type: "record", which: "capture" }, { type: "held", text: "Ctrl+" }, { type: "record", which: "paste" }], { recording: "paste", held: "" }],
    ["a save starts without the last refusal", [{ type: "refused", text: "不支持" }, { type: "saving" }], { busy: true, note: null }],
    ["a refused save keeps the stored pair", [{ type: "loaded", pair }, { type: "saving" }, { type: "refused", text: "冲突" }, { type: "settled" }], { saved: pair, busy: false, note: { kind: "error", text: "冲突" } }],
  ] as [string, ShortcutAction[], object][])("%s", (_, actions, want) => expect(run(actions)).toMatchObject(want));
});
