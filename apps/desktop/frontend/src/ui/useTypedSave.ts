import { useCallback, useEffect, useRef } from "react";

// How long after the last key typed text is written.
export const TYPED_SAVE_DELAY = 700;

// Writes typed text a moment after the last key, and at once when the
// returned flush is called (the field lost focus), when the page is hidden
// or closed, and when the field goes away: a crashed page or a killed
// program loses at most the last moment's keys. `saved` is what the back
// end holds; while not `active` nothing is written.
export function useTypedSave(text: string, save: (text: string) => void, opts: { active: boolean; saved: string }): () => void {
  const last = useRef(opts.saved);
  const pending = useRef<string | null>(null);
  const timer = useRef<number | undefined>(undefined);
  const saveRef = useRef(save);
  saveRef.current = save;

  const flush = useCallback(() => {
    window.clearTimeout(timer.current);
    timer.current = undefined;
    const t = pending.current;
    pending.current = null;
    if (t != null && t !== last.current) {
      last.current = t;
      saveRef.current(t);
    }
  }, []);

  useEffect(() => {
    if (!opts.active) last.current = opts.saved;
  }, [opts.saved, opts.active]);

  useEffect(() => {
    if (!opts.active || text === last.current) {
      pending.current = null;
      return;
    }
    pending.current = text;
    window.clearTimeout(timer.current);
    timer.current = window.setTimeout(flush, TYPED_SAVE_DELAY);
  }, [text, opts.active, flush]);

  useEffect(() => {
    const hidden = () => {
      if (document.visibilityState === "hidden") flush();
    };
    window.addEventListener("pagehide", flush);
    document.addEventListener("visibilitychange", hidden);
    return () => {
      window.removeEventListener("pagehide", flush);
      document.removeEventListener("visibilitychange", hidden);
      flush();
    };
  }, [flush]);

  return flush;
}
