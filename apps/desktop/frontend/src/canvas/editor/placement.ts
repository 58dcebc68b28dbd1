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

interface Placed extends Rect {
  id: string;
  kind: string;
  role?: string | null;
  positionLocked?: boolean;
  hiddenAt?: number | null;
}

interface Link {
  fromNodeId: string;
  toNodeId: string;
  kind: string;
  ordinal: number;
}

// How far a card may stand from what it belongs to and still be beside it.
const BESIDE = 3;

function apart(a: Rect, b: Rect): number {
  const dx = Math.max(0, a.x - (b.x + b.width), b.x - (a.x + a.width));
  const dy = Math.max(0, a.y - (b.y + b.height), b.y - (a.y + a.height));
  return Math.max(dx, dy);
}

// Where the cards a generation just made go: its prompt beside the card it
// came from, each result beside its prompt (the first to its right, the
// next beside the one before), never over another card. A card already
// clear of the others and beside what it belongs to stays; a pinned one
// always does. The places that change, by card.
export function settleFresh(nodes: readonly Placed[], edges: readonly Link[], fresh: ReadonlySet<string>): Map<string, { x: number; y: number }> {
  const shown = nodes.filter((n) => n.hiddenAt == null);
  const byId = new Map(shown.map((n) => [n.id, n]));
  const taken: Rect[] = shown.filter((n) => !fresh.has(n.id));
  const out = new Map<string, { x: number; y: number }>();
  const at = (n: Placed): Rect => ({ ...n, ...(out.get(n.id) ?? {}) });
  const anchorOf = (n: Placed): Rect | null => {
    if (n.kind === "prompt") {
      const from = edges
        .filter((e) => e.toNodeId === n.id && e.kind !== "produced")
        .sort((a, b) => a.ordinal - b.ordinal)
        .map((e) => byId.get(e.fromNodeId))
        .find((s) => s && !fresh.has(s.id));
      return from ?? null;
    }
    const made = edges.find((e) => e.toNodeId === n.id && e.kind === "produced");
    if (!made) return null;
    // The result before this one of the same prompt, else the prompt.
    const before = edges
      .filter((e) => e.fromNodeId === made.fromNodeId && e.kind === "produced" && e.ordinal < made.ordinal)
      .sort((a, b) => b.ordinal - a.ordinal)
      .map((e) => byId.get(e.toNodeId))
      .find((s) => !!s);
    const p = before ?? byId.get(made.fromNodeId);
    return p ? at(p) : null;
  };
  // Prompts first: their results are placed beside where they end up.
  const order = shown.filter((n) => fresh.has(n.id)).sort((a, b) => Number(b.kind === "prompt") - Number(a.kind === "prompt"));
  for (const n of order) {
    const anchor = n.positionLocked ? null : anchorOf(n);
    const clear = !taken.some((r) => overlaps(n, r, 0));
    let spot: { x: number; y: number } | null = null;
    if (!n.positionLocked) {
      if (anchor && (!clear || apart(n, anchor) > BESIDE * Math.max(anchor.width, n.width))) spot = besideOf(taken, anchor, { width: n.width, height: n.height });
      else if (!clear) spot = freeSpot(taken, n);
    }
    if (spot && (spot.x !== n.x || spot.y !== n.y)) out.set(n.id, spot);
    taken.push(at(n));
  }
  return out;
}
