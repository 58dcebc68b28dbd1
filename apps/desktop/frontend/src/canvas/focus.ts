// Going to one card: the view centred on it at a zoom where it can be seen,
// the card selected, the view stored as a pan would store it.
import { useCallback, useEffect, useRef } from "react";
import type { Viewport } from "@xyflow/react";
import { centredOn } from "./liveView";
import { clampZoom, type CanvasSnapshot, type Rect } from "./model";

// Below this the card is too small to make out: the view comes in to 100 %.
const LEGIBLE_ZOOM = 0.5;

export function viewOnto(card: Rect, zoom: number, pane: { width: number; height: number }): Viewport {
  const z = zoom >= LEGIBLE_ZOOM ? clampZoom(zoom) : 1;
  return centredOn({ x: card.x + card.width / 2, y: card.y + card.height / 2 }, z, pane.width, pane.height);
}

export interface FocusHost {
  snapshot: CanvasSnapshot | undefined;
  // The card the canvas was opened for, if any.
  wanted: string | null;
  zoom(): number;
  pane(): { width: number; height: number } | null;
  go(vp: Viewport): void;
  select(ids: string[]): void;
  // The opening's focus was used (or the card is not there).
  done?(found: boolean): void;
}

// Answers the function that goes to a card of this canvas (false when it
// is not drawn); the card the canvas was opened for is gone to once the
// canvas is read, after the stored view was put back.
export function useCardFocus(host: FocusHost): (nodeId: string) => boolean {
  const live = useRef(host);
  live.current = host;
  const focus = useCallback((nodeId: string): boolean => {
    const h = live.current;
    const n = h.snapshot?.nodes.find((x) => x.id === nodeId && x.hiddenAt == null);
    const pane = h.pane();
    if (!n || !pane || pane.width === 0) return false;
    h.go(viewOnto(n, h.zoom(), pane));
    h.select([n.id]);
    return true;
  }, []);
  const pending = useRef(host.wanted);
  useEffect(() => {
    const id = pending.current;
    if (!host.snapshot || !id) return;
    // After the frame in which the opening put the stored view back.
    const frame = window.requestAnimationFrame(() => {
      pending.current = null;
      live.current.done?.(focus(id));
    });
    return () => window.cancelAnimationFrame(frame);
  }, [host.snapshot, focus]);
  return focus;
}
