// Selection over the grid's order: click, Shift for a range from the anchor,
// Ctrl to toggle one, Ctrl+A for all. Ids are kept, not indices, so a
// refreshed listing keeps what is still there.

export interface Selection {
  ids: ReadonlySet<string>;
  anchor: number; // index a Shift range starts from; -1 when none
  focus: number; // index the keyboard moves from; -1 when none
}

export const EMPTY: Selection = { ids: new Set(), anchor: -1, focus: -1 };

export interface Modifiers {
  shift?: boolean;
  ctrl?: boolean;
}

type IdAt = (index: number) => string | undefined;

function range(idAt: IdAt, a: number, b: number): Set<string> {
  const out = new Set<string>();
  for (let i = Math.min(a, b); i <= Math.max(a, b); i++) {
    const id = idAt(i);
    if (id !== undefined) out.add(id);
  }
  return out;
}

export function click(sel: Selection, idAt: IdAt, index: number, mods: Modifiers = {}): Selection {
  const id = idAt(index);
  if (id === undefined) return sel;
  if (mods.shift && sel.anchor >= 0) {
    const ids = range(idAt, sel.anchor, index);
    if (mods.ctrl) for (const x of sel.ids) ids.add(x);
    return { ids, anchor: sel.anchor, focus: index };
  }
  if (mods.ctrl) {
    const ids = new Set(sel.ids);
    if (ids.has(id)) ids.delete(id);
    else ids.add(id);
    return { ids, anchor: index, focus: index };
  }
  return { ids: new Set([id]), anchor: index, focus: index };
}

// A right click keeps a selection that holds the tile, else selects it alone.
export function contextClick(sel: Selection, idAt: IdAt, index: number): Selection {
  const id = idAt(index);
  if (id === undefined || sel.ids.has(id)) return sel;
  return click(sel, idAt, index);
}

// Keyboard movement: the focus moves; with Shift the range grows from the anchor.
export function moveTo(sel: Selection, idAt: IdAt, index: number, shift: boolean): Selection {
  if (index < 0) return sel;
  if (shift) {
    const anchor = sel.anchor >= 0 ? sel.anchor : index;
    return { ids: range(idAt, anchor, index), anchor, focus: index };
  }
  return click(sel, idAt, index);
}

// A Shift range whose ids the listing gave, which may have asked for them:
// a paged listing does not hold every record between anchor and focus.
export function rangeTo(sel: Selection, rangeIds: Iterable<string>, index: number, ctrl = false): Selection {
  const ids = new Set(rangeIds);
  if (ctrl) for (const x of sel.ids) ids.add(x);
  const anchor = sel.anchor >= 0 ? sel.anchor : index;
  return { ids, anchor, focus: index };
}

export function selectAll(ids: Iterable<string>, focus: number): Selection {
  return { ids: new Set(ids), anchor: focus >= 0 ? focus : 0, focus };
}

// After the listing changed: keep only ids still listed, indices from `indexOf`.
export function reconcile(sel: Selection, present: (id: string) => boolean, focusId: string | undefined, indexOf: (id: string) => number): Selection {
  const ids = new Set([...sel.ids].filter(present));
  const focus = focusId !== undefined && present(focusId) ? indexOf(focusId) : -1;
  return { ids, anchor: focus, focus };
}
