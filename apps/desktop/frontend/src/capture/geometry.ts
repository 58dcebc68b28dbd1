// The selection of a snip window, kept in the captured image's own pixels so
// that what is cropped is exactly what was framed, whatever the display's
// scale.

export interface Point {
  x: number;
  y: number;
}

export interface Size {
  w: number;
  h: number;
}

// Whole device pixels; w and h are never negative.
export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

export type Handle = "nw" | "n" | "ne" | "e" | "se" | "s" | "sw" | "w" | "move";

// Device pixels per CSS pixel, on each axis: the image covers the window.
export function scaleOf(image: Size, view: Size): Point {
  return { x: view.w > 0 ? image.w / view.w : 1, y: view.h > 0 ? image.h / view.h : 1 };
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

// A pixel of a snip window's image as the screen numbers it: the window
// lies at `origin` (its logical screen position), so the pixels of any
// display but the first start past the others'.
export function onScreen(p: Point, origin: Point, scale: Point): Point {
  return { x: Math.round(origin.x * scale.x) + p.x, y: Math.round(origin.y * scale.y) + p.y };
}

// The region's top-left in logical screen coordinates, where its pin opens.
export function regionOnScreen(r: Rect, origin: Point, scale: Point): Point {
  return { x: origin.x + r.x / scale.x, y: origin.y + r.y / scale.y };
}

// A pointer position (CSS pixels in the window) as a pixel edge of the
// image. A pointer outside the window, as during a drag that wandered onto
// another display, is held at this display's border.
export function toDevice(p: Point, scale: Point, image: Size): Point {
  return {
    x: clamp(Math.round(p.x * scale.x), 0, image.w),
    y: clamp(Math.round(p.y * scale.y), 0, image.h),
  };
}

export function toView(r: Rect, scale: Point): Rect {
  return { x: r.x / scale.x, y: r.y / scale.y, w: r.w / scale.x, h: r.h / scale.y };
}

// The rectangle between two pixel edges, whichever way the drag went.
export function span(a: Point, b: Point): Rect {
  const x = Math.min(a.x, b.x);
  const y = Math.min(a.y, b.y);
  return { x, y, w: Math.abs(a.x - b.x), h: Math.abs(a.y - b.y) };
}

export function usable(r: Rect | null): r is Rect {
  return !!r && r.w >= 1 && r.h >= 1;
}

// Which handle of `r` (device pixels) the point hits; `reach` is how far
// from an edge still counts, in device pixels. Corners win over edges,
// edges over the inside.
export function handleAt(r: Rect, p: Point, reach: number): Handle | null {
  const right = r.x + r.w;
  const bottom = r.y + r.h;
  if (p.x < r.x - reach || p.x > right + reach || p.y < r.y - reach || p.y > bottom + reach) return null;
  const nearW = Math.abs(p.x - r.x) <= reach;
  const nearE = Math.abs(p.x - right) <= reach;
  const nearN = Math.abs(p.y - r.y) <= reach;
  const nearS = Math.abs(p.y - bottom) <= reach;
  // A tiny region: the corner nearest to the point.
  const west = nearW && (!nearE || Math.abs(p.x - r.x) < Math.abs(p.x - right));
  const east = nearE && !west;
  const north = nearN && (!nearS || Math.abs(p.y - r.y) < Math.abs(p.y - bottom));
  const south = nearS && !north;
  if (north && west) return "nw";
  if (north && east) return "ne";
  if (south && west) return "sw";
  if (south && east) return "se";
  if (north) return "n";
  if (south) return "s";
  if (west) return "w";
  if (east) return "e";
  const inside = p.x > r.x && p.x < right && p.y > r.y && p.y < bottom;
  return inside ? "move" : null;
}

// `start` dragged by `d` device pixels through `handle`, kept on the image.
// An edge dragged past its opposite edge turns the rectangle over.
export function adjust(start: Rect, handle: Handle, d: Point, image: Size): Rect {
  if (handle === "move") {
    return {
      x: clamp(start.x + d.x, 0, image.w - start.w),
      y: clamp(start.y + d.y, 0, image.h - start.h),
      w: start.w,
      h: start.h,
    };
  }
  let x0 = start.x;
  let y0 = start.y;
  let x1 = start.x + start.w;
  let y1 = start.y + start.h;
  if (handle.includes("w")) x0 = clamp(x0 + d.x, 0, image.w);
  if (handle.includes("e")) x1 = clamp(x1 + d.x, 0, image.w);
  if (handle.includes("n")) y0 = clamp(y0 + d.y, 0, image.h);
  if (handle.includes("s")) y1 = clamp(y1 + d.y, 0, image.h);
  return span({ x: x0, y: y0 }, { x: x1, y: y1 });
}

// Where the toolbar goes: under the region's right end, above it when there
// is no room below, inside it as a last resort; always on the display.
export function toolbarAt(region: Rect, bar: Size, view: Size, gap = 8): Point {
  const x = clamp(region.x + region.w - bar.w, 0, Math.max(0, view.w - bar.w));
  const below = region.y + region.h + gap;
  const above = region.y - gap - bar.h;
  let y: number;
  if (below + bar.h <= view.h) y = below;
  else if (above >= 0) y = above;
  else y = clamp(region.y + region.h - bar.h - gap, 0, Math.max(0, view.h - bar.h));
  return { x, y };
}

// The size label sits above the region's top-left corner, or inside it at
// the top of the display.
export function labelAt(region: Rect, label: Size, view: Size, gap = 6): Point {
  const x = clamp(region.x, 0, Math.max(0, view.w - label.w));
  const y = region.y - gap - label.h >= 0 ? region.y - gap - label.h : region.y + gap;
  return { x, y };
}

// The magnifier follows the pointer at a distance, turning to the other
// side near the display's edges.
export function magnifierAt(pointer: Point, box: Size, view: Size, gap = 20): Point {
  let x = pointer.x + gap;
  let y = pointer.y + gap;
  if (x + box.w > view.w) x = pointer.x - gap - box.w;
  if (y + box.h > view.h) y = pointer.y - gap - box.h;
  return { x: clamp(x, 0, Math.max(0, view.w - box.w)), y: clamp(y, 0, Math.max(0, view.h - box.h)) };
}
