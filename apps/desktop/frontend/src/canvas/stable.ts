// A re-read canvas keeps the view's objects of the nodes and edges that did
// not change: the flow view then renders again only what changed, instead
// of all of them after every edit.

function keyOf(x: object, skip: ReadonlySet<string>): string {
  return JSON.stringify(x, (k, v) => (skip.has(k) ? undefined : v));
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
    if (old && keyOf(old, VIEW_KEYS) === keyOf(x, VIEW_KEYS)) {
      if (prev[i] !== old) same = false;
      return old;
    }
    same = false;
    return x;
  });
  return same ? prev : out;
}
