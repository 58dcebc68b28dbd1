// Turning key presses into the key texts the program registers
// ("Ctrl+Shift+A", "F1"). Keys are read by their position (KeyboardEvent.code)
// so that the text does not depend on the keyboard layout.

export interface KeyPress {
  key: string;
  code: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

export type Recorded =
  | { kind: "done"; text: string }
  // Only modifiers so far: what is held, to show while waiting.
  | { kind: "held"; text: string }
  | { kind: "cancel" }
  | { kind: "clear" }
  | { kind: "unsupported" }
  // A key that would be taken from every program on its own.
  | { kind: "needs-modifier"; text: string };

const MODIFIER_KEYS = new Set(["Control", "Alt", "Shift", "Meta", "Super", "Hyper", "OS", "AltGraph"]);

const NAMED: Record<string, string> = {
  Space: "Space",
  Tab: "Tab",
  Enter: "Enter",
  NumpadEnter: "Enter",
  Backspace: "Backspace",
  Delete: "Delete",
  Insert: "Insert",
  Home: "Home",
  End: "End",
  PageUp: "PageUp",
  PageDown: "PageDown",
  ArrowUp: "Up",
  ArrowDown: "Down",
  ArrowLeft: "Left",
  ArrowRight: "Right",
  Escape: "Escape",
};

// The key's name as the program's shortcut facility knows it, or none.
export function keyName(code: string): string | null {
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1];
  m = /^(?:Digit|Numpad)([0-9])$/.exec(code);
  if (m) return m[1];
  m = /^F([1-9]|1[0-9]|2[0-4])$/.exec(code);
  if (m) return code;
  return NAMED[code] ?? null;
}

function modifiers(e: KeyPress): string[] {
  const out: string[] = [];
  if (e.ctrlKey) out.push("Ctrl");
  if (e.altKey) out.push("Alt");
  if (e.shiftKey) out.push("Shift");
  if (e.metaKey) out.push("Super");
  return out;
}

// What one key-down means while a shortcut is being recorded.
export function recordKey(e: KeyPress): Recorded {
  const mods = modifiers(e);
  if (MODIFIER_KEYS.has(e.key)) return { kind: "held", text: mods.map((m) => m + "+").join("") };
  const name = keyName(e.code);
  if (mods.length === 0) {
    if (name === "Escape") return { kind: "cancel" };
    if (name === "Backspace" || name === "Delete") return { kind: "clear" };
  }
  if (!name) return { kind: "unsupported" };
  const text = [...mods, name].join("+");
  // Function keys may stand alone; a bare letter or Enter would stop
  // working in every other program.
  if (mods.length === 0 && !/^F\d+$/.test(name)) return { kind: "needs-modifier", text };
  return { kind: "done", text };
}

const CANONICAL_MODIFIER: Record<string, string> = {
  CTRL: "Ctrl",
  CONTROL: "Ctrl",
  ALT: "Alt",
  OPTION: "Alt",
  SHIFT: "Shift",
  SUPER: "Super",
  CMD: "Super",
  COMMAND: "Super",
  CMDORCTRL: "Super",
  CMDORCONTROL: "Super",
  COMMANDORCTRL: "Super",
  COMMANDORCONTROL: "Super",
};
const ORDER = ["Ctrl", "Alt", "Shift", "Super"];

// A stored key text as the settings page shows it ("shift + f1" → "Shift+F1");
// a text it cannot read is shown as it is.
export function displayText(text: string): string {
  const parts = text.split("+").map((p) => p.trim());
  if (parts.length === 0 || parts.some((p) => p === "")) return text;
  const key = parts[parts.length - 1];
  const mods = parts.slice(0, -1).map((p) => CANONICAL_MODIFIER[p.toUpperCase()]);
  if (mods.some((p) => !p)) return text;
  const sorted = ORDER.filter((o) => mods.includes(o));
  const upper = key.toUpperCase();
  const named = Object.values(NAMED).find((n) => n.toUpperCase() === upper);
  const shown = named ?? (upper.length === 1 || /^F\d+$/.test(upper) ? upper : key);
  return [...sorted, shown].join("+");
}
