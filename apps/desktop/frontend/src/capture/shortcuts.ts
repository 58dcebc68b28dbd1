// The shortcut page's editing state: the stored pair, the key being
// recorded and what is held of it, the outcome of the last save and the
// global keys' trouble.
import type { ScreenshotShortcuts } from "../bridge";
import { m } from "../messages";

export type Which = "capture" | "paste";

export interface Pair {
  capture: string;
  paste: string;
}

export const DEFAULTS: Pair = { capture: "F1", paste: "F3" };

export function pairOf(s: ScreenshotShortcuts | null | undefined): Pair {
  return { capture: s?.capture ?? DEFAULTS.capture, paste: s?.paste ?? DEFAULTS.paste };
}

export interface Note {
  kind: "error" | "ok";
  text: string;
}

export interface ShortcutPage {
  // Null until the stored pair is read.
  saved: Pair | null;
  recording: Which | null;
  held: string;
  note: Note | null;
  trouble: string | null;
  busy: boolean;
}

export type ShortcutAction =
  | { type: "loaded"; pair: Pair }
  | { type: "record"; which: Which | null }
  | { type: "held"; text: string }
  | { type: "refused"; text: string }
  | { type: "trouble"; text: string | null }
  | { type: "saving" }
  | { type: "saved"; pair: Pair }
  | { type: "settled" };

export const initialPage: ShortcutPage = { saved: null, recording: null, held: "", note: null, trouble: null, busy: false };

export function shortcutStep(s: ShortcutPage, a: ShortcutAction): ShortcutPage {
  switch (a.type) {
    case "loaded":
      return { ...s, saved: a.pair };
    case "record":
      return { ...s, recording: a.which, held: "" };
    case "held":
      return { ...s, held: a.text };
    case "refused":
      return { ...s, note: { kind: "error", text: a.text } };
    case "trouble":
      return { ...s, trouble: a.text };
    case "saving":
      return { ...s, busy: true, note: null };
    case "saved":
      return { ...s, saved: a.pair, note: { kind: "ok", text: m.capture.saved } };
    case "settled":
      return { ...s, busy: false };
  }
}

export const isDefault = (p: Pair | null) => p?.capture === DEFAULTS.capture && p?.paste === DEFAULTS.paste;
