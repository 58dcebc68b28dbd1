// A re-read canvas keeps the view's objects of the nodes and edges that did
// not change: the flow view then renders again only what changed, instead
// of all of them after every edit.

// Equal as their JSON texts would be, leaving out the keys in `skip` at any
// depth; the same object is equal at once, so entries a re-read kept cost
// nothing to compare.
function sameContent(a: unknown, b: unknown, skip: ReadonlySet<string>): boolean {
  if (a === b) return true;
  if (typeof a === "number" && typeof b === "number") return !Number.isFinite(a) && !Number.isFinite(b);
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a) || Array.isArray(b)) {
    if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length) return false;
    return a.every((x, i) => sameContent(x ?? null, b[i] ?? null, skip));
  }
  const ra = a as Record<string, unknown>;
  const rb = b as Record<string, unknown>;
  const keys = (r: Record<string, unknown>) => Object.keys(r).filter((k) => !skip.has(k) && r[k] !== undefined && typeof r[k] !== "function");
  const ka = keys(ra);
  const kb = keys(rb);
  return ka.length === kb.length && ka.every((k, i) => k === kb[i] && sameContent(ra[k], rb[k], skip));
}

// What the view adds or the user's selection changes is not the content.
const VIEW_KEYS = new Set(["selected", "dragging", "measured", "resizing", "internals"]);

// `next` with every entry equal in content to the one of the same id in
// `prev` replaced by that one; `prev` itself when nothing changed.
export function keepUnchanged<T extends { id: string }>(prev: T[], next: T[]): T[] {
  const before = new Map(prev.map((x) => [x.id, x]));
  let same = prev.length === next.length;
  const out = next.map((x, i) => {
    const old = before.get(x.id);
    if (old && sameContent(old, x, VIEW_KEYS)) {
      if (prev[i] !== old) same = false;
      return old;
    }
    same = false;
    return x;
  });
  return same ? prev : out;
}

interface Measured {
  id: string;
  width?: number;
  height?: number;
  measured?: { width?: number; height?: number };
}

// A node made anew for a change of its content (a drop's new place) keeps
// what the view measured of it while its size stays: the flow view would
// otherwise forget where its handles are, draw none of its edges until it
// has measured the card again, and measure it again.
export function keepMeasured<T extends Measured>(prev: readonly T[], next: T[]): T[] {
  if (next === prev) return next;
  const before = new Map(prev.map((x) => [x.id, x]));
  let changed = false;
  const out = next.map((x) => {
    const old = before.get(x.id);
    if (!old || old === x || !old.measured || x.measured || old.width !== x.width || old.height !== x.height) return x;
    changed = true;
    return { ...x, measured: old.measured };
  });
  return changed ? out : next;
}
