// Everything a person can do on the canvas by key or menu, declared once:
// the keys, the context menus and the help sheet all read this list.
import { m } from "../../messages";
import type { Editor } from "./editor";

export type Where = "node" | "pane" | "edge";

export interface Action {
  id: string;
  label: string;
  // "Mod" is Ctrl (or ⌘); a key of one character is matched as typed.
  keys: string[];
  enabled(ed: Editor): boolean;
  perform(ed: Editor): unknown;
  // The context menus that offer it.
  menu?: Where[];
  // Listed in the help sheet under this heading.
  section: "edit" | "view" | "help";
}

export interface KeyPress {
  key: string;
  code?: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
}

const hasSelection = (ed: Editor) => ed.host.selection().nodes.length > 0;
const hasAnything = (ed: Editor) => {
  const s = ed.host.selection();
  return s.nodes.length + s.edges.length > 0;
};

// F1 is not among the keys: it is the screen capture's shortcut by default.
export function canvasActions(extra: { help?(): void; selectAll?(): void; clear?(): void; tool?(t: "select" | "hand"): void } = {}): Action[] {
  const a = m.canvas.actions;
  return [
    { id: "undo", label: m.canvas.undo, keys: ["Mod+Z"], section: "edit", enabled: (ed) => ed.history.canUndo || ed.writing, perform: (ed) => ed.undo(), menu: ["pane"] },
    { id: "redo", label: a.redo, keys: ["Mod+Shift+Z", "Mod+Y"], section: "edit", enabled: (ed) => ed.history.canRedo, perform: (ed) => ed.redo(), menu: ["pane"] },
    { id: "copy", label: a.copy, keys: ["Mod+C"], section: "edit", enabled: hasSelection, perform: (ed) => ed.copy(), menu: ["node"] },
    { id: "cut", label: a.cut, keys: ["Mod+X"], section: "edit", enabled: hasSelection, perform: (ed) => ed.cut(), menu: ["node"] },
    { id: "paste", label: a.paste, keys: ["Mod+V"], section: "edit", enabled: (ed) => ed.canPaste(), perform: (ed) => ed.paste(), menu: ["pane"] },
    { id: "duplicate", label: a.duplicate, keys: ["Mod+D"], section: "edit", enabled: hasSelection, perform: (ed) => ed.duplicate(), menu: ["node"] },
    { id: "group", label: m.canvas.group, keys: ["Mod+G"], section: "edit", enabled: hasSelection, perform: (ed) => ed.group(), menu: ["node"] },
    {
      id: "ungroup",
      label: m.canvas.ungroup,
      keys: ["Mod+Shift+G"],
      section: "edit",
      enabled: (ed) => ed.host.selection().groups.length > 0,
      perform: (ed) => ed.ungroup(ed.host.selection().groups),
    },
    { id: "remove", label: m.canvas.remove, keys: ["Delete", "Backspace"], section: "edit", enabled: hasAnything, perform: (ed) => ed.remove(), menu: ["node", "edge"] },
    { id: "selectAll", label: a.selectAll, keys: ["Mod+A"], section: "edit", enabled: () => !!extra.selectAll, perform: () => extra.selectAll?.() },
    { id: "clear", label: a.clearSelection, keys: ["Escape"], section: "edit", enabled: () => !!extra.clear, perform: () => extra.clear?.() },
    { id: "selectTool", label: a.selectTool, keys: ["V"], section: "view", enabled: () => !!extra.tool, perform: () => extra.tool?.("select") },
    { id: "handTool", label: a.handTool, keys: ["H"], section: "view", enabled: () => !!extra.tool, perform: () => extra.tool?.("hand") },
    { id: "zoomIn", label: a.zoomIn, keys: ["Mod+=", "Mod++"], section: "view", enabled: (ed) => !!ed.host.view, perform: (ed) => ed.host.view?.zoomIn() },
    { id: "zoomOut", label: a.zoomOut, keys: ["Mod+-"], section: "view", enabled: (ed) => !!ed.host.view, perform: (ed) => ed.host.view?.zoomOut() },
    { id: "actualSize", label: a.actualSize, keys: ["Mod+0"], section: "view", enabled: (ed) => !!ed.host.view, perform: (ed) => ed.host.view?.actualSize() },
    { id: "fit", label: m.canvas.fit, keys: ["Shift+1"], section: "view", enabled: (ed) => !!ed.host.view, perform: (ed) => ed.host.view?.fit(), menu: ["pane"] },
    { id: "help", label: a.help, keys: ["Shift+?"], section: "help", enabled: () => !!extra.help, perform: () => extra.help?.() },
  ];
}

// Whether a key press is the one a key spec names. Shift is part of the
// spec except for a character that needs it ("?").
export function matches(spec: string, e: KeyPress): boolean {
  const parts = spec.split("+");
  // "Mod++" ends in an empty part: the key is "+".
  const key = spec.endsWith("++") ? "+" : parts[parts.length - 1];
  const mods = new Set(spec.endsWith("++") ? parts.slice(0, -2) : parts.slice(0, -1));
  const mod = e.ctrlKey || e.metaKey;
  if (mods.has("Mod") !== mod || mods.has("Alt") !== e.altKey) return false;
  if (mods.has("Shift") !== e.shiftKey && !(key === "+" || key === "?")) return false;
  if (key.length === 1) {
    if (e.key.toLowerCase() === key.toLowerCase()) return true;
    // With Shift a digit key types its symbol; its code still says the digit.
    if (/[0-9]/.test(key) && e.code === `Digit${key}`) return true;
    return /[a-z]/i.test(key) && e.code === `Key${key.toUpperCase()}`;
  }
  return e.key === key;
}

export function actionFor(list: Action[], e: KeyPress): Action | undefined {
  return list.find((a) => a.keys.some((k) => matches(k, e)));
}

// A key spec as the help sheet and the menus show it.
export function keyLabel(spec: string): string {
  return spec.replace(/^Mod\+/, "Ctrl+");
}
