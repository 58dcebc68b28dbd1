// What the inspector shows: the selection, a step behind the grid. The
// inspector costs more to draw than a step of the grid, so a key held down
// moves the grid for every repeat and the inspector only once the key is let
// go or rests; any other change reaches it in a transition, after the grid
// has painted. Actions read the selection itself, never this copy, and an
// inspector about to be used catches up first.
import { startTransition, useCallback, useEffect, useRef, useState } from "react";
import { flushSync } from "react-dom";
import type { Selection } from "./selection";

// Keys closer than this are a key held down (a keyboard repeats every
// 20–50 ms); as long again without one, it rests.
export const HELD_MS = 120;

export interface Inspected {
  shown: Selection;
  // A key is held down.
  held: boolean;
  // What the inspector shows is not the selection yet.
  behind: boolean;
  // A key that moved the selection.
  stepped(e: { repeat: boolean }): void;
  // The inspector shows the selection at once, before it is used.
  catchUp(): void;
}

export function useInspected(sel: Selection): Inspected {
  const [shown, setShown] = useState(sel);
  const [held, setHeld] = useState(false);
  const current = useRef(sel);
  current.current = sel;
  const shownRef = useRef(shown);
  shownRef.current = shown;
  const lastKey = useRef(-Infinity);
  const rest = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  useEffect(() => {
    if (!held && shown !== sel) startTransition(() => setShown(sel));
  }, [sel, held, shown]);

  useEffect(() => {
    const letGo = () => setHeld(false);
    window.addEventListener("keyup", letGo);
    window.addEventListener("blur", letGo);
    return () => {
      window.removeEventListener("keyup", letGo);
      window.removeEventListener("blur", letGo);
      clearTimeout(rest.current);
    };
  }, []);

  const stepped = useCallback((e: { repeat: boolean }) => {
    const t = performance.now();
    if (e.repeat || t - lastKey.current < HELD_MS) setHeld(true);
    lastKey.current = t;
    clearTimeout(rest.current);
    rest.current = setTimeout(() => setHeld(false), HELD_MS);
  }, []);

  const catchUp = useCallback(() => {
    if (shownRef.current === current.current) return;
    flushSync(() => {
      setHeld(false);
      setShown(current.current);
    });
  }, []);

  return { shown, held, behind: shown !== sel, stepped, catchUp };
}
