// The canvas's editing operations, apart from the view that draws them: each
// one builds the bridge edits for what the person did, runs them and keeps
// what takes them back as one entry of the canvas's history.
import { m } from "../../messages";
import {
  assetPayload,
  assetSize,
  edgeKindFor,
  edgeThread,
  frameAround,
  newId,
  notePayload,
  parsePayload,
  promptPayload,
  wouldCycle,
  type CanvasEdge,
  type CanvasGroup,
  type CanvasNode,
  type CanvasSnapshot,
  type LayoutUpdate,
  type Rect,
} from "../model";
import { clipboard } from "./clipboard";
import { historyOf, type History } from "./history";
import {
  createEdge,
  createGroup,
  createNode,
  deleteEdge,
  deleteGroup,
  layout,
  layoutOfNode,
  notePayloadChange,
  removeNode,
  restoreNode,
  runAll,
  setItems,
  updateGroup,
  type Membership,
  type Op,
} from "./ops";
import { GAP, freeSpot } from "./placement";
import { memberSteps, regrouping } from "./grouping";

export interface Selection {
  nodes: string[];
  edges: string[];
  groups: string[];
}

// What the editor needs of the screen that shows the canvas.
export interface EditorHost {
  projectId: string;
  snapshot(): CanvasSnapshot | undefined;
  selection(): Selection;
  // Selects these cards (now, or once the canvas read again holds them).
  select(nodeIds: string[]): void;
  focused(): string | null;
  ensureThread(): Promise<string | null>;
  // The middle of what the person sees, on the canvas.
  centre(): { x: number; y: number };
  // The canvas changed: read it again.
  reread(): void;
  failed(error: unknown): void;
  // Edits under way, so a caller can wait for them.
  writes?(delta: number): void;
  notify?(text: string): void;
  // The view's own moves, when it has any.
  view?: { zoomIn(): void; zoomOut(): void; actualSize(): void; fit(): void };
}

export interface Move {
  id: string;
  x: number;
  y: number;
}

// Where each paste lands from the one before.
export const PASTE_STEP = 32;
export const NOTE_SIZE = { width: 220, height: 140 };
export const PROMPT_SIZE = { width: 240, height: 140 };

export class Editor {
  readonly history: History;
  constructor(readonly host: EditorHost) {
    this.history = historyOf(host.projectId);
  }

  private get snap(): CanvasSnapshot | undefined {
    return this.host.snapshot();
  }
  private node(id: string): CanvasNode | undefined {
    return this.snap?.nodes.find((n) => n.id === id);
  }
  private membership(nodeId: string): Membership | null {
    const s = this.snap;
    const item = s?.groupItems.find((i) => i.nodeId === nodeId);
    if (!s || !item) return null;
    const nodeIds = s.groupItems.filter((i) => i.groupId === item.groupId).sort((a, b) => a.ordinal - b.ordinal).map((i) => i.nodeId);
    return { groupId: item.groupId, nodeIds };
  }
  selectedNodes(): CanvasNode[] {
    const ids = new Set(this.host.selection().nodes);
    return (this.snap?.nodes ?? []).filter((n) => ids.has(n.id) && n.hiddenAt == null);
  }
  topZ(): number {
    return Math.max(0, ...(this.snap?.nodes ?? []).map((n) => n.zIndex)) + 1;
  }

  // Runs one gesture's edits and keeps their inverse. A refusal is told and
  // what ran of the gesture is still taken back by Ctrl+Z.
  apply(label: string, ops: Op[], opts: { key?: string; reread?: boolean; onError?: (e: unknown) => void } = {}): Promise<boolean> {
    if (!ops.length) return Promise.resolve(true);
    const work = this.applyNow(label, ops, opts);
    this.inflight.add(work);
    void work.finally(() => this.inflight.delete(work));
    return work;
  }

  // Edits on their way: a Ctrl+Z right after a drop takes back the drop.
  private readonly inflight = new Set<Promise<boolean>>();
  get writing(): boolean {
    return this.inflight.size > 0;
  }

  private async applyNow(label: string, ops: Op[], opts: { key?: string; reread?: boolean; onError?: (e: unknown) => void }): Promise<boolean> {
    this.host.writes?.(1);
    try {
      const { inverse, error } = await runAll(ops);
      this.history.record({ label, back: inverse, key: opts.key });
      if (error !== undefined) {
        if (opts.onError) opts.onError(error);
        else this.host.failed(error);
        return false;
      }
      if (opts.reread !== false) this.host.reread();
      return true;
    } finally {
      this.host.writes?.(-1);
    }
  }

  private async walk(which: "undo" | "redo"): Promise<void> {
    this.host.writes?.(1);
    try {
      await Promise.allSettled([...this.inflight]);
      this.history.seal();
      await (which === "undo" ? this.history.undo() : this.history.redo());
      this.host.reread();
    } catch (e) {
      this.host.failed(e);
    } finally {
      this.host.writes?.(-1);
    }
  }
  undo(): Promise<void> {
    return this.walk("undo");
  }
  redo(): Promise<void> {
    return this.walk("redo");
  }

  // Cards and frames moved by one gesture; a frame's members go with it
  // unless they moved themselves. `seen` hears each node the back end
  // answered, so the screen can take them without reading the canvas again.
  moveOps(moves: Move[], seen?: (n: CanvasNode) => void): { ops: Op[]; whole: boolean } {
    const s = this.snap;
    if (!s) return { ops: [], whole: false };
    const ops: Op[] = [];
    let whole = false;
    const moved = new Set(moves.map((d) => d.id));
    for (const d of moves) {
      const g = s.groups.find((x) => x.id === d.id);
      if (g) {
        whole = true;
        const dx = d.x - g.x;
        const dy = d.y - g.y;
        if (dx === 0 && dy === 0) continue;
        ops.push(updateGroup({ ...g, x: d.x, y: d.y }, g));
        for (const i of s.groupItems) {
          if (i.groupId !== g.id || moved.has(i.nodeId)) continue;
          const n = s.nodes.find((x) => x.id === i.nodeId);
          if (!n || n.hiddenAt != null || n.positionLocked) continue;
          ops.push(layout(n.id, { ...layoutOfNode(n), x: n.x + dx, y: n.y + dy }, layoutOfNode(n)));
        }
        continue;
      }
      const n = s.nodes.find((x) => x.id === d.id);
      if (!n || (n.x === d.x && n.y === d.y)) continue;
      ops.push(layout(n.id, { ...layoutOfNode(n), x: d.x, y: d.y }, layoutOfNode(n), seen && ((a) => seen(a as CanvasNode))));
    }
    // Cards dropped into a frame join its group, cards taken out leave.
    const regroup = this.regroupOps(regrouping(s, moves));
    if (regroup.length) whole = true;
    return { ops: [...ops, ...regroup], whole };
  }

  private regroupOps(changes: Map<string, string | null>): Op[] {
    const s = this.snap;
    if (!s || changes.size === 0) return [];
    return memberSteps(s, changes).map((st) => setItems(st.groupId, st.after, st.before));
  }

  // The cards join the group (out of any other they were in).
  joinGroup(groupId: string, nodeIds: string[]): Promise<boolean> {
    return this.apply(m.canvas.actions.joinGroup, this.regroupOps(new Map(nodeIds.map((id) => [id, groupId]))));
  }

  // The cards leave their groups; the frames stay.
  leaveGroup(nodeIds: string[]): Promise<boolean> {
    return this.apply(m.canvas.actions.leaveGroup, this.regroupOps(new Map(nodeIds.map((id) => [id, null]))));
  }

  // With `seen`, the canvas is read again only when a frame moved (whose
  // write answers no node): the answered nodes stand for the rest.
  async move(moves: Move[], seen?: (n: CanvasNode) => void): Promise<{ ok: boolean; whole: boolean; moved: number }> {
    const { ops, whole } = this.moveOps(moves, seen);
    const ok = await this.apply(m.canvas.actions.move, ops, { reread: !seen || whole });
    return { ok, whole, moved: ops.length };
  }

  resize(id: string, r: Rect): Promise<boolean> {
    const n = this.node(id);
    if (!n) return Promise.resolve(false);
    const to: LayoutUpdate = { ...layoutOfNode(n), x: r.x, y: r.y, width: r.width, height: r.height };
    return this.apply(m.canvas.actions.resize, [layout(id, to, layoutOfNode(n))]);
  }

  resizeGroup(id: string, r: Rect): Promise<boolean> {
    const g = this.snap?.groups.find((x) => x.id === id);
    if (!g) return Promise.resolve(false);
    return this.apply(m.canvas.actions.resize, [updateGroup({ ...g, ...r }, g)]);
  }

  renameGroup(id: string, name: string): Promise<boolean> {
    const g = this.snap?.groups.find((x) => x.id === id);
    if (!g) return Promise.resolve(false);
    return this.apply(m.canvas.renameGroup, [updateGroup({ ...g, name }, g)]);
  }

  setLayout(id: string, change: Partial<LayoutUpdate>, label: string): Promise<boolean> {
    const n = this.node(id);
    if (!n) return Promise.resolve(false);
    return this.apply(label, [layout(id, { ...layoutOfNode(n), ...change }, layoutOfNode(n))]);
  }

  // Why a connection cannot be drawn, or null once it is.
  async connect(fromId: string, toId: string): Promise<string | null> {
    const s = this.snap;
    const from = this.node(fromId);
    const to = this.node(toId);
    if (!s || !from || !to) return null;
    const kind = edgeKindFor(from, to);
    if (!kind) return m.canvas.cannotConnect;
    if (wouldCycle(s.edges, from.id, to.id)) return m.canvas.wouldCycle;
    const thread = edgeThread(from, to, this.host.focused()) ?? (await this.host.ensureThread());
    if (!thread) return null;
    const ordinal = s.edges.filter((e) => e.toNodeId === to.id).length;
    const edge: CanvasEdge = { id: newId("e"), projectId: s.canvas.projectId, threadId: thread, fromNodeId: from.id, toNodeId: to.id, kind, ordinal, createdAt: 0 };
    await this.apply(m.canvas.actions.connect, [createEdge(edge)]);
    return null;
  }

  disconnect(edgeIds: string[]): Promise<boolean> {
    const edges = (this.snap?.edges ?? []).filter((e) => edgeIds.includes(e.id));
    return this.apply(m.canvas.actions.disconnect, edges.map(deleteEdge));
  }

  // Deletes the selected edges, then the selected cards (a card that keeps
  // history is hidden by the back end rather than deleted).
  async remove(): Promise<number> {
    const sel = this.host.selection();
    const edges = (this.snap?.edges ?? []).filter((e) => sel.edges.includes(e.id));
    const nodes = this.selectedNodes();
    const ops = [...edges.map(deleteEdge), ...nodes.map((n) => removeNode(n, this.membership(n.id)))];
    if (!ops.length) return 0;
    const ok = await this.apply(m.canvas.actions.remove, ops);
    if (ok && nodes.length) this.host.notify?.(m.canvas.removed(nodes.length));
    return nodes.length;
  }

  // A hidden card shown again; Ctrl+Z hides it once more.
  restore(nodeId: string): Promise<boolean> {
    const n = this.snap?.nodes.find((x) => x.id === nodeId && x.hiddenAt != null);
    if (!n) return Promise.resolve(false);
    return this.apply(m.canvas.restore, [restoreNode(n, this.membership(n.id))]);
  }

  group(): Promise<boolean> {
    const s = this.snap;
    if (!s) return Promise.resolve(false);
    const members = this.selectedNodes().filter((n) => !s.groupItems.some((i) => i.nodeId === n.id));
    const frame = frameAround(members);
    if (!frame) return Promise.resolve(false);
    const g: CanvasGroup = { id: newId("g"), projectId: s.canvas.projectId, name: m.canvas.groupName(s.groups.length + 1), role: null, ...frame, zIndex: s.groups.length, createdAt: 0, updatedAt: 0 };
    return this.apply(m.canvas.group, [createGroup(g, members.map((n) => n.id))]);
  }

  ungroup(groupIds: string[]): Promise<boolean> {
    const s = this.snap;
    if (!s) return Promise.resolve(false);
    const ops = s.groups
      .filter((g) => groupIds.includes(g.id))
      .map((g) => deleteGroup(g, s.groupItems.filter((i) => i.groupId === g.id).sort((a, b) => a.ordinal - b.ordinal).map((i) => i.nodeId)));
    return this.apply(m.canvas.ungroup, ops);
  }

  // A note's text as typed: the edits of one note in a row are one step of
  // the history, until the person works elsewhere.
  editNote(id: string, text: string, onError?: (e: unknown) => void): Promise<boolean> {
    const n = this.node(id);
    if (!n) return Promise.resolve(false);
    // Until the canvas is read again it still holds the text before the
    // last write: compare with what was sent, or a quick Escape that puts
    // the old text back would look like no change.
    const sent = this.notesSent.get(id);
    const current = sent && sent.basis === n.payloadJson ? sent.sent : n.payloadJson;
    if (sent && current === n.payloadJson) this.notesSent.delete(id);
    const to = notePayload(text, parsePayload(current));
    if (to === current) return Promise.resolve(true);
    this.notesSent.set(id, { sent: to, basis: n.payloadJson });
    return this.apply(m.canvas.actions.editText, [notePayloadChange(id, to, current)], { key: `note:${id}`, onError }).then((ok) => {
      if (!ok && this.notesSent.get(id)?.sent === to) this.notesSent.delete(id);
      return ok;
    });
  }
  private readonly notesSent = new Map<string, { sent: string; basis: string }>();

  // A free place for a card of this size near `at` (by default the view's
  // centre), clear of every card drawn.
  placeFor(size: { width: number; height: number }, at?: { x: number; y: number }): { x: number; y: number } {
    const c = at ?? this.host.centre();
    const want = at ? { x: c.x, y: c.y, ...size } : { x: Math.round(c.x - size.width / 2), y: Math.round(c.y - size.height / 2), ...size };
    const taken = (this.snap?.nodes ?? []).filter((n) => n.hiddenAt == null);
    return freeSpot(taken, want);
  }

  async add(draft: Omit<CanvasNode, "id" | "projectId" | "x" | "y" | "zIndex" | "hiddenAt" | "createdAt" | "updatedAt" | "positionLocked">, at?: { x: number; y: number }, label = m.canvas.actions.add): Promise<string | null> {
    const s = this.snap;
    if (!s) return null;
    const p = this.placeFor(draft, at);
    const n: CanvasNode = { ...draft, id: newId("n"), projectId: s.canvas.projectId, x: p.x, y: p.y, zIndex: this.topZ(), positionLocked: false, hiddenAt: null, createdAt: 0, updatedAt: 0 };
    const ok = await this.apply(label, [createNode(n)]);
    if (!ok) return null;
    this.host.select([n.id]);
    return n.id;
  }

  addNote(at?: { x: number; y: number }): Promise<string | null> {
    return this.add({ threadId: null, kind: "note", assetId: null, role: null, payloadJson: notePayload(""), ...NOTE_SIZE }, at, m.canvas.addNote);
  }

  async addPrompt(text: string, at?: { x: number; y: number }): Promise<string | null> {
    const thread = await this.host.ensureThread();
    if (!thread) return null;
    return this.add({ threadId: thread, kind: "prompt", assetId: null, role: null, payloadJson: promptPayload(text), ...PROMPT_SIZE }, at, m.canvas.addPrompt);
  }

  // Library pictures as reference cards, side by side from `at` (where they
  // were dropped) or from a free place near the view's centre.
  async addAssets(records: { id: string; name: string; width?: number | null; height?: number | null }[], at?: { x: number; y: number }): Promise<string[]> {
    const s = this.snap;
    if (!s || !records.length) return [];
    const sizes = records.map((a) => assetSize(a.width, a.height));
    const row = { width: sizes.reduce((w, z) => w + z.width, 0) + GAP * (sizes.length - 1), height: Math.max(...sizes.map((z) => z.height)) };
    const start = at ?? this.placeFor(row);
    let x = start.x;
    let z = this.topZ();
    const made: CanvasNode[] = records.map((a, i) => {
      const n: CanvasNode = {
        id: newId("n"), projectId: s.canvas.projectId, threadId: null, kind: "asset", assetId: a.id, role: "reference",
        payloadJson: assetPayload(a.name, a.width, a.height), x: Math.round(x), y: Math.round(start.y), ...sizes[i],
        zIndex: z++, positionLocked: false, hiddenAt: null, createdAt: 0, updatedAt: 0,
      };
      x += sizes[i].width + GAP;
      return n;
    });
    if (!(await this.apply(m.canvas.actions.add, made.map(createNode)))) return [];
    this.host.select(made.map((n) => n.id));
    return made.map((n) => n.id);
  }

  // The selected cards and the edges among them.
  private copied(): { nodes: CanvasNode[]; edges: CanvasEdge[] } | null {
    const nodes = this.selectedNodes();
    if (!nodes.length) return null;
    const ids = new Set(nodes.map((n) => n.id));
    const edges = (this.snap?.edges ?? []).filter((e) => ids.has(e.fromNodeId) && ids.has(e.toNodeId));
    return { nodes, edges };
  }

  canPaste(): boolean {
    return clipboard.get() != null;
  }

  copy(): boolean {
    const c = this.copied();
    if (!c) return false;
    clipboard.set({ projectId: this.host.projectId, ...c, pasted: 0 });
    return true;
  }

  async cut(): Promise<boolean> {
    if (!this.copy()) return false;
    return (await this.remove()) > 0;
  }

  async paste(): Promise<string[]> {
    const clip = clipboard.get();
    if (!clip) return [];
    clip.pasted += 1;
    const step = clip.projectId === this.host.projectId ? PASTE_STEP * clip.pasted : 0;
    // Into another canvas the cards land around the view's centre.
    let dx = step;
    let dy = step;
    if (clip.projectId !== this.host.projectId) {
      const c = this.host.centre();
      const box = frameAround(clip.nodes)!;
      dx = Math.round(c.x - (box.x + box.width / 2)) + PASTE_STEP * (clip.pasted - 1);
      dy = Math.round(c.y - (box.y + box.height / 2)) + PASTE_STEP * (clip.pasted - 1);
    }
    return this.place(clip.nodes, clip.edges, dx, dy, clip.projectId, m.canvas.actions.paste);
  }

  async duplicate(): Promise<string[]> {
    const c = this.copied();
    if (!c) return [];
    return this.place(c.nodes, c.edges, PASTE_STEP, PASTE_STEP, this.host.projectId, m.canvas.actions.duplicate);
  }

  // New cards made from copies, moved by (dx, dy), with the edges among
  // them; the new cards are selected.
  private async place(nodes: CanvasNode[], edges: CanvasEdge[], dx: number, dy: number, from: string, label: string): Promise<string[]> {
    const s = this.snap;
    if (!s || !nodes.length) return [];
    const projectId = s.canvas.projectId;
    const active = new Set(s.threads.filter((t) => t.archivedAt == null).map((t) => t.id));
    // A copy keeps its thread within the canvas; elsewhere (or when that
    // thread is archived) it joins the thread in front.
    const needsThread = nodes.some((n) => n.threadId && (from !== projectId || !active.has(n.threadId)));
    const front = needsThread ? await this.host.ensureThread() : null;
    if (needsThread && !front) return [];
    const threadOf = (t: string | null) => (t && from === projectId && active.has(t) ? t : t ? front : null);
    const ids = new Map(nodes.map((n) => [n.id, newId("n")]));
    let z = this.topZ();
    const made: CanvasNode[] = nodes
      .slice()
      .sort((a, b) => a.zIndex - b.zIndex)
      .map((n) => ({ ...n, id: ids.get(n.id)!, projectId, threadId: threadOf(n.threadId), x: n.x + dx, y: n.y + dy, zIndex: z++, positionLocked: false, hiddenAt: null }));
    const inputs = new Map<string, number>();
    const links: CanvasEdge[] = edges
      .slice()
      .sort((a, b) => a.ordinal - b.ordinal)
      .map((e) => {
        const to = ids.get(e.toNodeId)!;
        const ordinal = inputs.get(to) ?? 0;
        inputs.set(to, ordinal + 1);
        return { ...e, id: newId("e"), projectId, threadId: threadOf(e.threadId) ?? front ?? e.threadId, fromNodeId: ids.get(e.fromNodeId)!, toNodeId: to, ordinal };
      });
    const ok = await this.apply(label, [...made.map(createNode), ...links.map(createEdge)]);
    if (!ok) return [];
    const fresh = made.map((n) => n.id);
    this.host.select(fresh);
    return fresh;
  }
}

