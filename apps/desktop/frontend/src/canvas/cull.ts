// Only the cards near the view are in the page. Every card mounted costs its
// elements, its measuring and its share of every render of the flow view, so
// on a canvas of thousands a card far from the view is not mounted at all:
// the backdrop paints it as a plain box (liveView.ts) until the view nears it.
import type { Edge } from "@xyflow/react";
import type { FlowNode } from "./model";
import type { Box } from "./liveView";

// The window of mounted cards reaches this share of the pane past each side
// of the view: (1 + 2 × 0.22)² ≈ 2 × the view's area, so a short pan finds
// its cards already there and the page holds a small multiple of those in
// view.
export const CULL_MARGIN = 0.22;

// The window around a view box.
export function cullWindow(view: Box, margin = CULL_MARGIN): Box {
  const mx = view.w * margin;
  const my = view.h * margin;
  return { x: view.x - mx, y: view.y - my, w: view.w + 2 * mx, h: view.h + 2 * my };
}

const contains = (outer: Box, inner: Box) =>
  inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.w <= outer.x + outer.w && inner.y + inner.h <= outer.y + outer.h;

// Whether the window must follow the view: the view left it, or (zoomed in
// since) the window holds far more than the view needs. A moving view only
// asks for the first; at rest the window is made to fit again.
export function windowStale(win: Box | null, view: Box, resting: boolean): boolean {
  if (!win) return true;
  if (!contains(win, view)) return true;
  if (!resting) return false;
  const ideal = cullWindow(view);
  return win.w * win.h > 1.6 * ideal.w * ideal.h;
}

// The cards to mount: those meeting the window, and whatever is selected
// (a drag or a key moves the selection, which must be in the flow view).
// Without a window (far out, or the view not known yet) only the selected.
// `all` means no culling: a pane that was never laid out has no size.
export function culled(nodes: readonly FlowNode[], win: Box | null | "all"): readonly FlowNode[] {
  if (win === "all") return nodes;
  const out: FlowNode[] = [];
  // Run on every new window over every card: no box made per card.
  const x1 = win ? win.x + win.w : 0, y1 = win ? win.y + win.h : 0;
  for (const n of nodes) {
    if (n.selected || n.dragging) out.push(n);
    else if (win) {
      const x = n.position.x, y = n.position.y;
      if (x < x1 && y < y1 && x + (n.measured?.width ?? n.width ?? 0) > win.x && y + (n.measured?.height ?? n.height ?? 0) > win.y) out.push(n);
    }
  }
  return out.length === nodes.length ? nodes : out;
}

// The edges the flow view can draw: both ends mounted. The others are the
// backdrop's.
export function edgesAmong(edges: readonly Edge[], mounted: readonly FlowNode[], all: readonly FlowNode[]): readonly Edge[] {
  if (mounted === all) return edges;
  const ids = new Set(mounted.map((n) => n.id));
  return edges.filter((e) => ids.has(e.source) && ids.has(e.target));
}

// The same list again when it holds the same cards, so that the flow view
// is not handed a new array for nothing.
export function sameList<T>(prev: readonly T[], next: readonly T[]): readonly T[] {
  if (prev.length !== next.length) return next;
  for (let i = 0; i < prev.length; i++) if (prev[i] !== next[i]) return next;
  return prev;
}

// Cards new to the page come in batches, one a frame, nearest the view's
// centre first: a few hundred mounted in one commit (a zoom out coming to
// rest) stall the page for a quarter of a second. Meanwhile the backdrop
// paints the rest as boxes.
export const MOUNT_BATCH = 32;

// The cards of `target` the page may hold next: those it holds already
// (`admitted`), the selected and dragged, and the `size` nearest `centre` of
// the others. Null admits them all.
export function admit(target: readonly FlowNode[], admitted: ReadonlySet<string> | null, centre: { x: number; y: number }, size = MOUNT_BATCH): ReadonlySet<string> | null {
  if (!admitted) return null;
  const next = new Set<string>();
  const waiting: { id: string; d: number }[] = [];
  for (const n of target) {
    if (admitted.has(n.id) || n.selected || n.dragging) next.add(n.id);
    else {
      const dx = n.position.x + (n.measured?.width ?? n.width ?? 0) / 2 - centre.x;
      const dy = n.position.y + (n.measured?.height ?? n.height ?? 0) / 2 - centre.y;
      waiting.push({ id: n.id, d: dx * dx + dy * dy });
    }
  }
  if (waiting.length <= size) return null;
  waiting.sort((a, b) => a.d - b.d);
  for (let i = 0; i < size; i++) next.add(waiting[i].id);
  return next;
}

// The cards of `target` in the page: all of them once every one is admitted.
export function admitted(target: readonly FlowNode[], ids: ReadonlySet<string> | null): readonly FlowNode[] {
  if (!ids) return target;
  const out = target.filter((n) => ids.has(n.id) || n.selected || n.dragging);
  return out.length === target.length ? target : out;
}
