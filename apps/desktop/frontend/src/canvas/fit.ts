// "Fit": every card in the part of the pane that nothing lies over, at
// whatever zoom that takes. A canvas of thousands fits only far below the
// zoom a wheel is held to, so the floor follows the content.
import type { Viewport } from "@xyflow/react";
import type { Box } from "./liveView";
import { MIN_ZOOM, VIEW_MIN_ZOOM } from "./model";

export const FIT_MIN_ZOOM = VIEW_MIN_ZOOM;

export interface Insets {
  top: number;
  right: number;
  bottom: number;
  left: number;
}

export interface Rect {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

// What the elements lying over the pane (notices, zoom buttons, overview,
// a floating panel) take from each side: each is taken off the side it
// costs the least to give up, among the sides it is nearer to.
export function coveredInsets(pane: Rect, overlays: readonly Rect[]): Insets {
  const out: Insets = { top: 0, right: 0, bottom: 0, left: 0 };
  const w = pane.right - pane.left;
  const h = pane.bottom - pane.top;
  for (const o of overlays) {
    const l = Math.max(o.left, pane.left);
    const r = Math.min(o.right, pane.right);
    const t = Math.max(o.top, pane.top);
    const b = Math.min(o.bottom, pane.bottom);
    if (r <= l || b <= t) continue;
    const sides: [keyof Insets, number][] = [];
    if (l - pane.left <= pane.right - r) sides.push(["left", r - pane.left]);
    else sides.push(["right", pane.right - l]);
    if (t - pane.top <= pane.bottom - b) sides.push(["top", b - pane.top]);
    else sides.push(["bottom", pane.bottom - t]);
    // Giving up a side costs its share of the pane.
    const [side, depth] = sides.reduce((a, c) => (c[1] / (c[0] === "left" || c[0] === "right" ? w : h) < a[1] / (a[0] === "left" || a[0] === "right" ? w : h) ? c : a));
    out[side] = Math.max(out[side], depth);
  }
  return out;
}

// The zoom that shows `content` whole in what the insets leave of the pane,
// with `margin` pixels around.
export function fitZoom(content: Box, pane: { w: number; h: number }, insets: Insets, margin = 24): number {
  const aw = Math.max(1, pane.w - insets.left - insets.right - 2 * margin);
  const ah = Math.max(1, pane.h - insets.top - insets.bottom - 2 * margin);
  return Math.min(aw / Math.max(1, content.w), ah / Math.max(1, content.h));
}

// The view with `content` whole and centred in the free part of the pane,
// never closer than `maxZoom`.
export function fitViewport(content: Box, pane: { w: number; h: number }, insets: Insets, maxZoom = 1, margin = 24): Viewport {
  const zoom = Math.max(FIT_MIN_ZOOM, Math.min(maxZoom, fitZoom(content, pane, insets, margin)));
  const fx = insets.left + (pane.w - insets.left - insets.right) / 2;
  const fy = insets.top + (pane.h - insets.top - insets.bottom) / 2;
  return { x: fx - (content.x + content.w / 2) * zoom, y: fy - (content.y + content.h / 2) * zoom, zoom };
}

// How far out the view may go: the usual floor, or lower where the cards
// fit only further out, with room to spare around them.
export function zoomFloor(content: Box | null, pane: { w: number; h: number }): number {
  if (!content || pane.w <= 0 || pane.h <= 0) return MIN_ZOOM;
  const z = fitZoom(content, pane, { top: 0, right: 0, bottom: 0, left: 0 }, 0) / 2;
  return Math.max(FIT_MIN_ZOOM, Math.min(MIN_ZOOM, z));
}

// The view as it can be stored: the store keeps no zoom below MIN_ZOOM, so a
// view further out is kept at that zoom about the same middle, not with a
// pan that belongs to another zoom.
export function storableView(vp: Viewport, pane: { w: number; h: number }): Viewport {
  if (vp.zoom >= MIN_ZOOM) return vp;
  const cx = (pane.w / 2 - vp.x) / vp.zoom;
  const cy = (pane.h / 2 - vp.y) / vp.zoom;
  return { x: pane.w / 2 - cx * MIN_ZOOM, y: pane.h / 2 - cy * MIN_ZOOM, zoom: MIN_ZOOM };
}
