// Which group a card belongs in after a drag: the frame its middle lies in.
// A card dropped into a frame joins that group; a card taken out of its own
// group's frame leaves it. A member whose frame never held it (a frame the
// program drew) stays a member until it is dragged into another frame.
import type { CanvasGroup, CanvasSnapshot, Rect } from "../model";

export interface Place {
  id: string;
  x: number;
  y: number;
}

function middle(r: Rect): { x: number; y: number } {
  return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
}

function holds(frame: Rect, p: { x: number; y: number }): boolean {
  return p.x >= frame.x && p.x <= frame.x + frame.width && p.y >= frame.y && p.y <= frame.y + frame.height;
}

// The frontmost frame holding the card's middle.
export function frameUnder(groups: CanvasGroup[], card: Rect): CanvasGroup | null {
  const p = middle(card);
  let best: CanvasGroup | null = null;
  for (const g of groups) if (holds(g, p) && (!best || g.zIndex >= best.zIndex)) best = g;
  return best;
}

// Each dragged card whose group changes: the group it now belongs to, or
// null when it leaves its own. Frames moved by the same drag are taken
// where they were put.
export function regrouping(s: CanvasSnapshot, moves: Place[]): Map<string, string | null> {
  const at = new Map(moves.map((d) => [d.id, d]));
  const groups = s.groups.map((g) => (at.has(g.id) ? { ...g, x: at.get(g.id)!.x, y: at.get(g.id)!.y } : g));
  const groupOf = new Map(s.groupItems.map((i) => [i.nodeId, i.groupId]));
  const out = new Map<string, string | null>();
  for (const d of moves) {
    const n = s.nodes.find((x) => x.id === d.id);
    if (!n || n.hiddenAt != null || (n.x === d.x && n.y === d.y)) continue;
    const own = groupOf.get(n.id) ?? null;
    const target = frameUnder(groups, { x: d.x, y: d.y, width: n.width, height: n.height });
    if (target) {
      if (target.id !== own) out.set(n.id, target.id);
      continue;
    }
    const before = own ? s.groups.find((g) => g.id === own) : undefined;
    // Out of the frame that held it before the drag.
    if (before && holds(before, middle(n))) out.set(n.id, null);
  }
  return out;
}

// A group's members in their order.
export function membersOf(s: CanvasSnapshot, groupId: string): string[] {
  return s.groupItems
    .filter((i) => i.groupId === groupId)
    .sort((a, b) => a.ordinal - b.ordinal)
    .map((i) => i.nodeId);
}

// The member list writes that move these cards to these groups (null: out
// of their group), each with the list before it. A card is a member of one
// group at a time, so the cards leave their groups first, then join.
export function memberSteps(s: CanvasSnapshot, changes: Map<string, string | null>): { groupId: string; before: string[]; after: string[] }[] {
  const groupOf = new Map(s.groupItems.map((i) => [i.nodeId, i.groupId]));
  const now = new Map<string, string[]>();
  const list = (g: string) => now.get(g) ?? membersOf(s, g);
  const leave = new Map<string, Set<string>>();
  const join = new Map<string, string[]>();
  for (const [nodeId, to] of changes) {
    const from = groupOf.get(nodeId);
    if (from === to || (to && !s.groups.some((g) => g.id === to))) continue;
    if (from) leave.set(from, (leave.get(from) ?? new Set()).add(nodeId));
    if (to) join.set(to, [...(join.get(to) ?? []), nodeId]);
  }
  const steps: { groupId: string; before: string[]; after: string[] }[] = [];
  for (const [g, gone] of leave) {
    const before = list(g);
    const after = before.filter((x) => !gone.has(x));
    now.set(g, after);
    steps.push({ groupId: g, before, after });
  }
  for (const [g, more] of join) {
    const before = list(g);
    const after = [...before, ...more.filter((x) => !before.includes(x))];
    now.set(g, after);
    steps.push({ groupId: g, before, after });
  }
  return steps;
}

export interface GroupMenuItem {
  label: string;
  action?: () => void;
  items?: GroupMenuItem[];
  disabled?: boolean;
}

// The card menu's entries for these cards: into one of the canvas's groups,
// or out of the one they are in.
export function groupMenu(
  s: CanvasSnapshot,
  nodeIds: string[],
  labels: { join: string; leave(name: string): string; none: string },
  act: { join(groupId: string, nodeIds: string[]): void; leave(nodeIds: string[]): void },
): GroupMenuItem[] {
  const groupOf = new Map(s.groupItems.map((i) => [i.nodeId, i.groupId]));
  const targets = s.groups.filter((g) => nodeIds.some((id) => groupOf.get(id) !== g.id));
  const out: GroupMenuItem[] = [
    {
      label: labels.join,
      items: targets.length ? targets.map((g) => ({ label: g.name || "—", action: () => act.join(g.id, nodeIds) })) : [{ label: labels.none, disabled: true }],
    },
  ];
  const own = nodeIds.map((id) => groupOf.get(id)).find((g) => g);
  const name = s.groups.find((g) => g.id === own)?.name;
  if (own) out.push({ label: labels.leave(name || "—"), action: () => act.leave(nodeIds.filter((id) => groupOf.has(id))) });
  return out;
}
