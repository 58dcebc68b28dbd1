// The rebuild of the colour buckets: started here, followed through its
// progress events; the palette is read again when it ends (the shared
// event table), and the grid through `onEnded`.
import { useEffect, useRef, useState } from "react";
import { EVENTS, invoke, listen } from "../bridge";

export interface RebuildProgress {
  done: number;
  total: number;
  ended: boolean;
}

export function readProgress(payload: unknown): RebuildProgress | null {
  if (!payload || typeof payload !== "object") return null;
  const p = payload as { done?: unknown; total?: unknown; ended?: unknown };
  if (typeof p.done !== "number" || typeof p.total !== "number") return null;
  return { done: p.done, total: p.total, ended: p.ended === true };
}

// The last event of a rebuild, the one after which the buckets are whole.
export function rebuildEnded(payload: unknown): boolean {
  return readProgress(payload)?.ended === true;
}

// A rebuild sends an event per asset: the page draws one every so often,
// the first and the last always.
export const DRAW_EVERY_MS = 100;

export function useColorRebuild(onEnded: () => void) {
  const [progress, setProgress] = useState<RebuildProgress | null>(null);
  const [error, setError] = useState<string | null>(null);
  const ended = useRef(onEnded);
  ended.current = onEnded;
  useEffect(() => {
    let last = 0;
    let pending: RebuildProgress | null = null;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const draw = (p: RebuildProgress) => {
      last = Date.now();
      pending = null;
      setProgress(p);
    };
    const off = listen(EVENTS.colorRebuild, (payload) => {
      const p = readProgress(payload);
      if (!p) return;
      if (p.ended || p.done === 0) {
        if (timer) clearTimeout(timer);
        timer = null;
        draw(p);
        if (p.ended) ended.current();
        return;
      }
      pending = p;
      const wait = DRAW_EVERY_MS - (Date.now() - last);
      if (wait <= 0) draw(p);
      else timer ??= setTimeout(() => {
        timer = null;
        if (pending) draw(pending);
      }, wait);
    });
    return () => {
      off();
      if (timer) clearTimeout(timer);
    };
  }, []);
  const start = async () => {
    setError(null);
    // Running at once, before the first event arrives.
    setProgress({ done: 0, total: 0, ended: false });
    try {
      await invoke("recompute_colors");
    } catch (e) {
      setProgress(null);
      setError(e instanceof Error ? e.message : String(e));
    }
  };
  return { progress, error, start };
}
