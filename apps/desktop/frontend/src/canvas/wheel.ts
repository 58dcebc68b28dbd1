// What the wheel does on the canvas: a mouse's wheel zooms; on a trackpad
// two fingers pan and a pinch (or Ctrl with the wheel) zooms. A preference of
// this window, kept in the page's storage.
import { useSyncExternalStore } from "react";
import { pageStorage } from "../ui/persist";

export type WheelMode = "mouse" | "trackpad";

const KEY = "lumenarch.canvas.wheel";
const listeners = new Set<() => void>();

export function readWheelMode(storage: Pick<Storage, "getItem"> | null = pageStorage()): WheelMode {
  try {
    return storage?.getItem(KEY) === "trackpad" ? "trackpad" : "mouse";
  } catch {
    return "mouse";
  }
}

export function writeWheelMode(mode: WheelMode, storage: Pick<Storage, "setItem"> | null = pageStorage()): void {
  try {
    storage?.setItem(KEY, mode);
  } catch {
    // Refused storage: the choice holds for this run only.
  }
  current = mode;
  for (const f of listeners) f();
}

let current: WheelMode | null = null;

function subscribe(f: () => void) {
  listeners.add(f);
  return () => void listeners.delete(f);
}

export function useWheelMode(): WheelMode {
  return useSyncExternalStore(subscribe, () => (current ??= readWheelMode()));
}

// The flow view's wheel settings for the mode. Ctrl with the wheel (and a
// pinch, which comes as one) zooms in both.
export function wheelProps(mode: WheelMode): { zoomOnScroll: boolean; panOnScroll: boolean } {
  return mode === "trackpad" ? { zoomOnScroll: false, panOnScroll: true } : { zoomOnScroll: true, panOnScroll: false };
}
