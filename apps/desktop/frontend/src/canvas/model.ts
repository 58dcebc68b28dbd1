// The canvas of a project as the back end keeps it, and its conversion into
// the nodes and edges that the flow view draws.
import type { Edge, Node, Viewport } from "@xyflow/react";
import type {
  CanvasEdge,
  CanvasGroupAnswer,
  CanvasGroupItem,
  CanvasNode,
  CanvasNodeLayoutUpdate,
  CanvasSnapshot,
  CanvasView,
  CanvasViewInput,
  CreativeThread,
  ProjectCanvas,
} from "../bridge";
import { nodeTypeOf } from "./registry";

// The canvas's records as the back end writes them.
export type { CanvasEdge, CanvasGroupItem, CanvasNode, CanvasSnapshot, CanvasView, CreativeThread, ProjectCanvas };
// A group as the canvas holds it (the argument record of that name may
// leave its role out).
export type CanvasGroup = CanvasGroupAnswer;
export type NodeKind = CanvasNode["kind"];
export type NodeRole = NonNullable<CanvasNode["role"]>;
export type EdgeKind = CanvasEdge["kind"];

// The zoom range the stored view accepts.
export const MIN_ZOOM = 0.1;
export const MAX_ZOOM = 2.4;
// A view fitted around thousands of cards goes further out (fit.ts).
export const VIEW_MIN_ZOOM = 0.005;

export function clampZoom(z: number, floor = MIN_ZOOM): number {
  if (!Number.isFinite(z)) return 1;
  return Math.min(MAX_ZOOM, Math.max(floor, z));
}

// Groups are frames behind every node, whatever their own stacking order.
const GROUP_LAYER = -100000;

export interface NodeData extends Record<string, unknown> {
  node: CanvasNode;
  payload: Record<string, unknown>;
  // Drawn faded: a node of a thread other than the focused one.
  faded: boolean;
  groupId: string | null;
}

export interface GroupData extends Record<string, unknown> {
  group: CanvasGroup;
  memberIds: string[];
}

export type FlowNode = Node<NodeData> | Node<GroupData>;

export function parsePayload(text: string): Record<string, unknown> {
  try {
    const v = JSON.parse(text);
    return v && typeof v === "object" && !Array.isArray(v) ? v : {};
  } catch {
    return {};
  }
}

export function activeThreads(s: CanvasSnapshot): CreativeThread[] {
  return s.threads.filter((t) => t.archivedAt == null);
}

export function archivedThreads(s: CanvasSnapshot): CreativeThread[] {
  return s.threads.filter((t) => t.archivedAt != null);
}

// The thread that the canvas shows in front: the stored focus while it is
// active, else the newest active thread, else none.
export function focusedThread(s: CanvasSnapshot, wanted: string | null | undefined): string | null {
  const active = activeThreads(s);
  if (wanted && active.some((t) => t.id === wanted)) return wanted;
  const stored = s.view?.focusedThreadId;
  if (stored && active.some((t) => t.id === stored)) return stored;
  const newest = [...active].sort((a, b) => b.createdAt - a.createdAt || (a.id < b.id ? 1 : -1))[0];
  return newest?.id ?? null;
}

// What the flow view draws: visible nodes outside archived threads, group
// frames behind them, and the edges between drawn nodes.
// What was made for a stored record, while the canvas holds that very
// object: a re-read that left a node or an edge alone hands the view the
// same object again, which costs nothing to compare or to draw.
const madeNodes = new WeakMap<CanvasNode, FlowNode & { data: NodeData }>();
const madeEdges = new WeakMap<CanvasEdge, Edge>();

export function toFlow(s: CanvasSnapshot, focused: string | null): { nodes: FlowNode[]; edges: Edge[] } {
  const archived = new Set(archivedThreads(s).map((t) => t.id));
  const groupOf = new Map(s.groupItems.map((i) => [i.nodeId, i.groupId]));
  const drawn = s.nodes.filter((n) => n.hiddenAt == null && !(n.threadId && archived.has(n.threadId)));
  const drawnIds = new Set(drawn.map((n) => n.id));
  const frames: FlowNode[] = s.groups.map((g) => ({
    id: g.id,
    type: "group-frame",
    position: { x: g.x, y: g.y },
    width: g.width,
    height: g.height,
    zIndex: GROUP_LAYER + g.zIndex,
    data: {
      group: g,
      memberIds: s.groupItems.filter((i) => i.groupId === g.id).sort((a, b) => a.ordinal - b.ordinal).map((i) => i.nodeId),
    },
  }));
  const nodes: FlowNode[] = drawn.map((n) => {
    const faded = focused != null && n.threadId != null && n.threadId !== focused;
    const groupId = groupOf.get(n.id) ?? null;
    const made = madeNodes.get(n);
    if (made && made.data.faded === faded && made.data.groupId === groupId) return made;
    const payload = parsePayload(n.payloadJson);
    const flow: FlowNode = {
    id: n.id,
    type: nodeTypeOf(n.kind, payload),
    position: { x: n.x, y: n.y },
    width: n.width,
    height: n.height,
    zIndex: n.zIndex,
    draggable: !n.positionLocked,
    data: { node: n, payload, faded, groupId },
  };
    madeNodes.set(n, flow as FlowNode & { data: NodeData });
    return flow;
  });
  const edges: Edge[] = s.edges
    .filter((e) => drawnIds.has(e.fromNodeId) && drawnIds.has(e.toNodeId) && !archived.has(e.threadId))
    .map((e) => {
      const className = `edge-${e.kind}` + (focused && e.threadId !== focused ? " faded" : "");
      const made = madeEdges.get(e);
      if (made && made.className === className) return made;
      const flow: Edge = { id: e.id, source: e.fromNodeId, target: e.toNodeId, label: undefined, className, data: { kind: e.kind, threadId: e.threadId } };
      madeEdges.set(e, flow);
      return flow;
    });
  return { nodes: [...frames, ...nodes], edges };
}

// The canvas with the nodes a write answered in place of the stored ones of
// the same id: what the answer holds is what changed. An answer for a node
// the canvas does not hold leaves it as it is (none is invented).
export function withNodes(s: CanvasSnapshot, answered: CanvasNode[]): CanvasSnapshot {
  const byId = new Map(answered.map((n) => [n.id, n]));
  if (!s.nodes.some((n) => byId.has(n.id))) return s;
  return { ...s, nodes: s.nodes.map((n) => byId.get(n.id) ?? n) };
}

export type LayoutUpdate = CanvasNodeLayoutUpdate;

// The layout the back end stores for a node the view moved or resized; the
// numbers it does not know from the view stay as stored.
export function layoutOf(stored: CanvasNode, moved: { position?: { x: number; y: number }; width?: number; height?: number }): LayoutUpdate {
  const w = moved.width && moved.width > 0 ? moved.width : stored.width;
  const h = moved.height && moved.height > 0 ? moved.height : stored.height;
  return {
    x: moved.position?.x ?? stored.x,
    y: moved.position?.y ?? stored.y,
    width: w,
    height: h,
    zIndex: stored.zIndex,
    positionLocked: stored.positionLocked,
  };
}

// The stored view's pan is the flow view's own offset in screen pixels.
export function viewportOf(view: CanvasView | null): Viewport | null {
  if (!view) return null;
  return { x: view.panX, y: view.panY, zoom: clampZoom(view.zoom) };
}

export function viewInput(projectId: string, vp: Viewport, focused: string | null, prev: CanvasView | null): CanvasViewInput {
  return {
    projectId,
    panX: vp.x,
    panY: vp.y,
    zoom: clampZoom(vp.zoom),
    ...(prev?.sourcePanelWidth ? { sourcePanelWidth: prev.sourcePanelWidth } : {}),
    ...(focused ? { focusedThreadId: focused } : {}),
    viewMode: prev?.viewMode ?? "canvas",
    timelineScope: prev?.timelineScope ?? "focused",
  };
}

// The kind of edge that a connection drawn from one node to another makes,
// or null when the canvas model allows none between them.
export function edgeKindFor(from: CanvasNode, to: CanvasNode): EdgeKind | null {
  if (from.id === to.id) return null;
  if ((from.kind === "asset" || from.kind === "prompt") && (to.kind === "prompt" || to.kind === "agent_group")) {
    // An output image drawn into a prompt continues the work from it.
    if (from.kind === "asset" && to.kind === "prompt" && from.role && from.role !== "reference") return "continued";
    return "input";
  }
  if ((from.kind === "prompt" || from.kind === "agent_group") && to.kind === "asset" && (to.role === "output" || to.role === "final"))
    return "produced";
  if (from.kind === "agent_group" && to.kind === "asset" && to.role === "intermediate") return "agent_step";
  return null;
}

// The thread an edge is recorded in: the thread of the node that has one
// (the target's first, since an input asset may come from another thread),
// else the focused thread.
export function edgeThread(from: CanvasNode, to: CanvasNode, focused: string | null): string | null {
  return to.threadId ?? from.threadId ?? focused;
}

// Whether an edge between the two nodes would close a loop over the edges
// there are.
export function wouldCycle(edges: CanvasEdge[], from: string, to: string): boolean {
  const out = new Map<string, string[]>();
  for (const e of edges) out.set(e.fromNodeId, [...(out.get(e.fromNodeId) ?? []), e.toNodeId]);
  const seen = new Set<string>();
  const stack = [to];
  while (stack.length) {
    const n = stack.pop()!;
    if (n === from) return true;
    if (seen.has(n)) continue;
    seen.add(n);
    stack.push(...(out.get(n) ?? []));
  }
  return false;
}

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

// A group's frame around its members, with room for the title above them.
export const GROUP_PAD = 24;
export const GROUP_TITLE = 28;

export function frameAround(nodes: Rect[]): Rect | null {
  if (nodes.length === 0) return null;
  const x0 = Math.min(...nodes.map((n) => n.x));
  const y0 = Math.min(...nodes.map((n) => n.y));
  const x1 = Math.max(...nodes.map((n) => n.x + n.width));
  const y1 = Math.max(...nodes.map((n) => n.y + n.height));
  return { x: x0 - GROUP_PAD, y: y0 - GROUP_PAD - GROUP_TITLE, width: x1 - x0 + 2 * GROUP_PAD, height: y1 - y0 + 2 * GROUP_PAD + GROUP_TITLE };
}

export function newId(prefix: string): string {
  const c = globalThis.crypto;
  const tail = typeof c?.randomUUID === "function" ? c.randomUUID() : `${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 12)}`;
  return `${prefix}-${tail}`;
}

// Payloads as the canvas model reads them.
export function assetPayload(name: string, width?: number | null, height?: number | null): string {
  const snapshot: Record<string, unknown> = { name };
  if (width && width > 0) snapshot.width = Math.round(width);
  if (height && height > 0) snapshot.height = Math.round(height);
  return JSON.stringify({ schema_version: 1, snapshot });
}

export function notePayload(text: string, previous?: Record<string, unknown>): string {
  return JSON.stringify({ ...(previous ?? {}), schema_version: 1, text });
}

export function promptPayload(text: string, extra?: Record<string, unknown>): string {
  return JSON.stringify({ schema_version: 1, text, ...(extra ?? {}) });
}

// An image's node keeps its picture's proportions inside a box of this width.
export const ASSET_WIDTH = 240;

export function assetSize(width: number | null | undefined, height: number | null | undefined): { width: number; height: number } {
  if (!width || !height || width <= 0 || height <= 0) return { width: ASSET_WIDTH, height: ASSET_WIDTH };
  const h = Math.round((ASSET_WIDTH * height) / width);
  return { width: ASSET_WIDTH, height: Math.min(Math.max(h, 60), ASSET_WIDTH * 3) };
}

// The draft the canvas keeps with the project: what the user typed and has
// not sent yet, so that a refused edit or a closed window loses nothing.
export interface CanvasDraft {
  schema_version: 1;
  composer?: { prompt: string; ratio?: string; provider?: string };
  // Note texts the back end did not take, by node id.
  unsaved_notes?: Record<string, string>;
}

export function parseDraft(text: string | undefined): CanvasDraft {
  const v = parsePayload(text ?? "");
  const out: CanvasDraft = { schema_version: 1 };
  const c = v.composer as Record<string, unknown> | undefined;
  if (c && typeof c.prompt === "string")
    out.composer = {
      prompt: c.prompt,
      ...(typeof c.ratio === "string" ? { ratio: c.ratio } : {}),
      ...(typeof c.provider === "string" ? { provider: c.provider } : {}),
    };
  const u = v.unsaved_notes;
  if (u && typeof u === "object" && !Array.isArray(u)) {
    const notes: Record<string, string> = {};
    for (const [k, t] of Object.entries(u as Record<string, unknown>)) if (typeof t === "string") notes[k] = t;
    if (Object.keys(notes).length) out.unsaved_notes = notes;
  }
  return out;
}

// A note edit that the back end refused, against what the canvas holds now:
// kept while the note still exists and says something else, so the user can
// apply it again or drop it; gone once the note says the same.
export function keptEdits(s: CanvasSnapshot, unsaved: Record<string, string>): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [id, text] of Object.entries(unsaved)) {
    const n = s.nodes.find((x) => x.id === id && x.kind === "note");
    if (!n) continue;
    if (parsePayload(n.payloadJson).text === text) continue;
    out[id] = text;
  }
  return out;
}
