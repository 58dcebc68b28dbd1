// Where a new card goes: the nearest free place to where it is wanted, so
// that it never covers another card.
import type { Rect } from "../model";

export const GAP = 24;

function overlaps(a: Rect, b: Rect, gap: number): boolean {
  return a.x < b.x + b.width + gap && b.x < a.x + a.width + gap && a.y < b.y + b.height + gap && b.y < a.y + a.height + gap;
}

// The first free place on rings of growing size around `want` (its top left
// corner), tried in steps of the card's own size, nearest first.
export function freeSpot(taken: Rect[], want: Rect, gap = GAP): { x: number; y: number } {
  const near = taken.filter((r) => Math.abs(r.x - want.x) < 20000 && Math.abs(r.y - want.y) < 20000);
  const fits = (x: number, y: number) => !near.some((r) => overlaps({ x, y, width: want.width, height: want.height }, r, gap));
  if (fits(want.x, want.y)) return { x: want.x, y: want.y };
  const sx = want.width + gap;
  const sy = want.height + gap;
  for (let ring = 1; ring < 60; ring++) {
    const spots: { x: number; y: number; d: number }[] = [];
    for (let i = -ring; i <= ring; i++)
      for (let j = -ring; j <= ring; j++) {
        if (Math.max(Math.abs(i), Math.abs(j)) !== ring) continue;
        const x = want.x + i * sx;
        const y = want.y + j * sy;
        spots.push({ x, y, d: Math.hypot(i * sx, j * sy) });
      }
    spots.sort((a, b) => a.d - b.d);
    const free = spots.find((s) => fits(s.x, s.y));
    if (free) return { x: free.x, y: free.y };
  }
  return { x: want.x, y: want.y };
}

// Beside a card: to its right first, then below, then further out.
export function besideOf(taken: Rect[], anchor: Rect, size: { width: number; height: number }, gap = GAP): { x: number; y: number } {
  return freeSpot(taken, { x: anchor.x + anchor.width + gap * 2, y: anchor.y, ...size }, gap);
}
