import { describe, expect, it } from "vitest";
import { displayText, recordKey, type KeyPress, type Recorded } from "./shortcutKeys";

const press = (code: string, key: string, mods: Partial<KeyPress> = {}): KeyPress => ({
  code, key, ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...mods,
});

describe("recording a shortcut", () => {
  const cases: { name: string; press: KeyPress; want: Recorded }[] = [
    { name: "a function key alone", press: press("F1", "F1"), want: { kind: "done", text: "F1" } },
    { name: "modifiers in a fixed order", press: press("KeyA", "A", { shiftKey: true, ctrlKey: true, altKey: true }), want: { kind: "done", text: "Ctrl+Alt+Shift+A" } },
    { name: "the letter by its place, not the layout's character", press: press("KeyQ", "a", { ctrlKey: true }), want: { kind: "done", text: "Ctrl+Q" } },
    { name: "a digit with Shift (the key shows a sign)", press: press("Digit1", "!", { shiftKey: true, ctrlKey: true }), want: { kind: "done", text: "Ctrl+Shift+1" } },
    { name: "the Windows key is Super", press: press("F12", "F12", { metaKey: true }), want: { kind: "done", text: "Super+F12" } },
    { name: "an arrow", press: press("ArrowLeft", "ArrowLeft", { altKey: true }), want: { kind: "done", text: "Alt+Left" } },
    { name: "only modifiers held so far", press: press("ControlLeft", "Control", { ctrlKey: true, shiftKey: true }), want: { kind: "held", text: "Ctrl+Shift+" } },
    { name: "Escape alone gives up", press: press("Escape", "Escape"), want: { kind: "cancel" } },
    { name: "Ctrl+Escape is a shortcut", press: press("Escape", "Escape", { ctrlKey: true }), want: { kind: "done", text: "Ctrl+Escape" } },
    { name: "Backspace alone clears", press: press("Backspace", "Backspace"), want: { kind: "clear" } },
    { name: "a bare letter would take the key from every program", press: press("KeyS", "s"), want: { kind: "needs-modifier", text: "S" } },
    { name: "a key the facility has no name for", press: press("Semicolon", ";", { ctrlKey: true }), want: { kind: "unsupported" } },
    { name: "F25 does not exist", press: press("F25", "F25"), want: { kind: "unsupported" } },
  ];
  for (const c of cases) it(c.name, () => expect(recordKey(c.press)).toEqual(c.want));
});

describe("showing a stored key text", () => {
  const cases: [string, string, string][] = [
    ["spacing and case", "shift + f1", "Shift+F1"],
    ["modifier order and synonyms", "Shift+Control+a", "Ctrl+Shift+A"],
    ["named keys", "alt+pageup", "Alt+PageUp"],
    ["the system's Command key", "CmdOrCtrl+K", "Super+K"],
    ["a text the program would refuse stays as written", "F1+", "F1+"],
  ];
  for (const [name, text, want] of cases) it(name, () => expect(displayText(text)).toBe(want));
});
