// The grid's geometry over a windowed scroll model: the scroll offset is a
// number kept here, not an element's scrollTop, so a library of any size
// is reachable (an engine caps one element's height at some millions of
// pixels). Only the rows that meet the viewport are drawn.

export interface GridGeometry {
  columns: number;
  tile: number; // tile width and image height, px
  rowHeight: number; // tile plus its name line and the gap
  gap: number;
  rows: number;
  contentHeight: number;
}

export const NAME_LINE = 22;
export const GAP = 12;

export function geometry(width: number, tileSize: number, count: number): GridGeometry {
  const inner = Math.max(0, width - GAP);
  const columns = Math.max(1, Math.floor(inner / (tileSize + GAP)));
  // Tiles stretch to fill the row.
  const tile = Math.max(16, Math.floor(inner / columns) - GAP);
  const rowHeight = tile + NAME_LINE + GAP;
  const rows = Math.ceil(count / columns);
  return { columns, tile, rowHeight, gap: GAP, rows, contentHeight: rows * rowHeight + GAP };
}

export function maxScroll(g: GridGeometry, viewport: number): number {
  return Math.max(0, g.contentHeight - viewport);
}

export function clampScroll(g: GridGeometry, viewport: number, offset: number): number {
  return Math.min(maxScroll(g, viewport), Math.max(0, offset));
}

export interface VisibleRows {
  first: number; // first row drawn
  last: number; // one past the last row drawn
}

export function visibleRows(g: GridGeometry, viewport: number, offset: number, overscan = 1): VisibleRows {
  if (g.rows === 0) return { first: 0, last: 0 };
  const first = Math.max(0, Math.floor((offset - GAP) / g.rowHeight) - overscan);
  const last = Math.min(g.rows, Math.ceil((offset + viewport) / g.rowHeight) + overscan);
  return { first, last };
}

// How many tiles the grid can draw at once: the most rows visibleRows
// answers at this viewport, times the columns. A tile's slot is its index
// modulo this, so the tiles drawn at any offset have slots of their own, and
// a tile keeps its slot (and its elements) as long as it stays drawn.
export function slotCount(g: GridGeometry, viewport: number, overscan = 1): number {
  return (Math.ceil((Math.max(0, viewport) + GAP) / g.rowHeight) + 1 + 2 * overscan) * g.columns;
}

// The rows the grid draws: those visibleRows answers, then on down to as
// many as there are slots, so every slot stays in use and a step of the grid
// only hands tiles new assets instead of taking some away and making others.
export function drawnRows(g: GridGeometry, viewport: number, offset: number): VisibleRows {
  const { first, last } = visibleRows(g, viewport, offset);
  return { first, last: Math.max(last, Math.min(g.rows, first + slotCount(g, viewport) / g.columns)) };
}

// The offset that keeps the place when the geometry changes (another tile
// size, another width): the tile at the top of the view stays at the top,
// as far into its row as before. The very top stays the top.
export function offsetKeeping(from: GridGeometry, to: GridGeometry, offset: number): number {
  if (offset <= GAP) return offset;
  const row = (offset - GAP) / from.rowHeight;
  const whole = Math.floor(row);
  const index = whole * from.columns;
  return GAP + (Math.floor(index / to.columns) + (row - whole)) * to.rowHeight;
}

// The top of a row relative to the viewport's top.
export function rowTop(g: GridGeometry, row: number, offset: number): number {
  return GAP + row * g.rowHeight - offset;
}

// The smallest scroll change that shows the whole tile of `index`.
export function scrollToShow(g: GridGeometry, viewport: number, offset: number, index: number): number {
  const row = Math.floor(index / g.columns);
  const top = GAP + row * g.rowHeight;
  const bottom = top + g.rowHeight;
  if (top < offset) return clampScroll(g, viewport, top - GAP);
  if (bottom > offset + viewport) return clampScroll(g, viewport, bottom - viewport);
  return offset;
}

// The scrollbar: a thumb of at least `minThumb` px on a track of `track` px.
export interface Thumb {
  top: number;
  height: number;
}

export function thumb(g: GridGeometry, viewport: number, offset: number, track: number, minThumb = 24): Thumb | null {
  const max = maxScroll(g, viewport);
  if (max <= 0) return null;
  const height = Math.min(track, Math.max(minThumb, (track * viewport) / g.contentHeight));
  const top = ((track - height) * offset) / max;
  return { top, height };
}

// Dragging the thumb by `dy` px moves the content proportionally.
export function offsetForThumbDrag(g: GridGeometry, viewport: number, track: number, startOffset: number, dy: number, minThumb = 24): number {
  const t = thumb(g, viewport, startOffset, track, minThumb);
  if (!t) return 0;
  const free = track - t.height;
  if (free <= 0) return startOffset;
  return clampScroll(g, viewport, startOffset + (dy * maxScroll(g, viewport)) / free);
}

// A click on the track at `y` centres the thumb there.
export function offsetForTrackClick(g: GridGeometry, viewport: number, track: number, y: number, minThumb = 24): number {
  const t = thumb(g, viewport, 0, track, minThumb);
  if (!t) return 0;
  const free = track - t.height;
  if (free <= 0) return 0;
  const fraction = Math.min(1, Math.max(0, (y - t.height / 2) / free));
  return fraction * maxScroll(g, viewport);
}

// The index a keyboard move lands on, or the same index at an edge.
export type Move = "left" | "right" | "up" | "down" | "pageUp" | "pageDown" | "home" | "end";

export function moveIndex(g: GridGeometry, viewport: number, count: number, from: number, move: Move): number {
  if (count === 0) return -1;
  if (from < 0) return 0;
  const page = Math.max(1, Math.floor(viewport / g.rowHeight)) * g.columns;
  let to = from;
  switch (move) {
    case "left": to = from - 1; break;
    case "right": to = from + 1; break;
    case "up": to = from - g.columns; break;
    case "down": to = from + g.columns; break;
    case "pageUp": to = from - page; break;
    case "pageDown": to = from + page; break;
    case "home": to = 0; break;
    case "end": to = count - 1; break;
  }
  if (move === "up" || move === "pageUp") return to < 0 ? (move === "up" ? from : 0) : to;
  if (move === "pageDown") return Math.min(count - 1, to);
  if (move === "down" && to >= count) {
    // From the row above a short last row, down lands on its last tile.
    const lastRow = Math.floor((count - 1) / g.columns);
    return Math.floor(from / g.columns) < lastRow ? count - 1 : from;
  }
  return Math.min(count - 1, Math.max(0, to));
}
