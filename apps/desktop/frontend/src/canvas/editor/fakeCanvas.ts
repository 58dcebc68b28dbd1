// A canvas back end in memory for the editor's tests: the canvas commands
// with the stored rules that undo depends on (what removal hides or
// deletes, members leaving with a deleted node, edges kept within a thread).
import type { NewCreativeThread } from "../../bridge";
import type { FakeHost } from "../../bridge/fake";
import type { CanvasEdge, CanvasGroup, CanvasNode, CanvasSnapshot } from "../model";

export class FakeCanvas {
  readonly canvases = new Map<string, CanvasSnapshot>();
  private clock = 10;

  constructor(...snaps: CanvasSnapshot[]) {
    for (const s of snaps) this.canvases.set(s.canvas.projectId, s);
  }

  get(projectId: string): CanvasSnapshot {
    const s = this.canvases.get(projectId);
    if (!s) throw `not found: project canvas ${projectId}`;
    return s;
  }

  private put(projectId: string, change: (s: CanvasSnapshot) => Partial<CanvasSnapshot>): void {
    const s = this.get(projectId);
    this.canvases.set(projectId, { ...s, ...change(s) });
  }

  private findNode(id: string): CanvasNode | undefined {
    for (const s of this.canvases.values()) {
      const n = s.nodes.find((x) => x.id === id);
      if (n) return n;
    }
    return undefined;
  }

  private replaceNode(n: CanvasNode): CanvasNode {
    this.put(n.projectId, (s) => ({ nodes: s.nodes.map((x) => (x.id === n.id ? n : x)) }));
    return n;
  }

  private groupOf(id: string): CanvasGroup | undefined {
    for (const s of this.canvases.values()) {
      const g = s.groups.find((x) => x.id === id);
      if (g) return g;
    }
    return undefined;
  }

  private readonly handlers = new Map<string, (a: Record<string, unknown>) => unknown>();

  // One command answered as the fake would, for a test that holds it back.
  serveOne(cmd: string, args: Record<string, unknown>): unknown {
    const h = this.handlers.get(cmd);
    if (!h) throw `Command ${cmd} not found`;
    return h(args);
  }

  host: FakeHost | null = null;

  // Answers the canvas commands on `host`.
  serve(fake: FakeHost): this {
    this.host = fake;
    const host = {
      on: (cmd: string, h: (a: Record<string, unknown>) => unknown) => {
        this.handlers.set(cmd, h);
        fake.on(cmd, h);
      },
    };
    const now = () => ++this.clock;
    host.on("project_canvas_get", (a) => this.get(String(a.projectId)));
    host.on("project_canvas_node_create", (a) => {
      const v = a.value as CanvasNode;
      if (this.findNode(v.id)) throw `project canvas: node ${v.id} exists`;
      const n: CanvasNode = { ...v, threadId: v.threadId ?? null, assetId: v.assetId ?? null, role: v.role ?? null, hiddenAt: null, createdAt: now(), updatedAt: now() };
      this.put(n.projectId, (s) => ({ nodes: [...s.nodes, n] }));
      return n;
    });
    host.on("project_canvas_node_update", (a) => {
      const n = this.findNode(String(a.nodeId));
      if (!n) return null;
      if (n.hiddenAt != null) throw `project canvas: hidden canvas node ${n.id} cannot be moved`;
      return this.replaceNode({ ...n, ...(a.value as object), updatedAt: now() });
    });
    host.on("project_canvas_node_remove", (a) => {
      const n = this.findNode(String(a.nodeId));
      if (!n) return null;
      const s = this.get(n.projectId);
      const linked = s.edges.some((e) => e.fromNodeId === n.id || e.toNodeId === n.id);
      const hides = n.kind === "prompt" || n.kind === "agent_group" || linked || (n.kind === "asset" && n.role !== "reference");
      if (hides) {
        this.replaceNode({ ...n, hiddenAt: n.hiddenAt ?? now() });
        return "hidden";
      }
      this.put(n.projectId, (c) => ({ nodes: c.nodes.filter((x) => x.id !== n.id), groupItems: c.groupItems.filter((i) => i.nodeId !== n.id) }));
      return "deleted";
    });
    host.on("project_canvas_node_restore", (a) => {
      const n = this.findNode(String(a.nodeId));
      return n ? this.replaceNode({ ...n, hiddenAt: null }) : null;
    });
    host.on("project_canvas_note_update", (a) => {
      const n = this.findNode(String(a.nodeId));
      if (!n || n.kind !== "note" || n.hiddenAt != null) throw "project canvas: only visible notes can be edited";
      return this.replaceNode({ ...n, payloadJson: String(a.payloadJson) });
    });
    host.on("project_canvas_edge_create", (a) => {
      const v = a.value as CanvasEdge;
      const from = this.findNode(v.fromNodeId);
      const to = this.findNode(v.toNodeId);
      if (!from || !to) throw "project canvas: node not found";
      if (from.projectId !== v.projectId || to.projectId !== v.projectId) throw "project canvas: edge crosses projects";
      for (const n of [from, to]) if (n.threadId && n.threadId !== v.threadId) throw "project canvas: edge crosses creative threads";
      if (!this.get(v.projectId).threads.some((t) => t.id === v.threadId)) throw "project canvas: thread not found";
      const e: CanvasEdge = { ...v, createdAt: now() };
      this.put(v.projectId, (s) => ({ edges: [...s.edges, e] }));
      return e;
    });
    host.on("project_canvas_edge_delete", (a) => {
      for (const s of this.canvases.values())
        if (s.edges.some((e) => e.id === a.edgeId)) {
          this.put(s.canvas.projectId, (c) => ({ edges: c.edges.filter((e) => e.id !== a.edgeId) }));
          return true;
        }
      return false;
    });
    host.on("project_canvas_group_create", (a) => {
      const v = a.value as CanvasGroup;
      const g: CanvasGroup = { ...v, role: v.role ?? null, createdAt: now(), updatedAt: now() };
      const ids = a.nodeIds as string[];
      this.put(g.projectId, (s) => ({
        groups: [...s.groups, g],
        groupItems: [...s.groupItems, ...ids.map((nodeId, ordinal) => ({ projectId: g.projectId, groupId: g.id, nodeId, ordinal }))],
      }));
      return g;
    });
    host.on("project_canvas_group_delete", (a) => {
      const g = this.groupOf(String(a.groupId));
      if (!g) return false;
      this.put(g.projectId, (s) => ({ groups: s.groups.filter((x) => x.id !== g.id), groupItems: s.groupItems.filter((i) => i.groupId !== g.id) }));
      return true;
    });
    host.on("project_canvas_group_update", (a) => {
      const v = a.value as CanvasGroup;
      const g = this.groupOf(v.id);
      if (!g) return false;
      this.put(g.projectId, (s) => ({ groups: s.groups.map((x) => (x.id === g.id ? { ...g, ...v, role: v.role ?? null } : x)) }));
      return true;
    });
    host.on("project_canvas_group_set_items", (a) => {
      const g = this.groupOf(String(a.groupId));
      if (!g) throw "project canvas: group not found";
      const ids = a.nodeIds as string[];
      // As the store: a card is a member of one group at a time, and is
      // never taken out of another group silently.
      if (new Set(ids).size !== ids.length) throw "project canvas: group node list contains duplicates";
      const other = this.get(g.projectId).groupItems.find((i) => i.groupId !== g.id && ids.includes(i.nodeId));
      if (other) throw "db: UNIQUE constraint failed: canvas_group_items.project_id, canvas_group_items.node_id";
      const items = ids.map((nodeId, ordinal) => ({ projectId: g.projectId, groupId: g.id, nodeId, ordinal }));
      this.put(g.projectId, (s) => ({ groupItems: [...s.groupItems.filter((i) => i.groupId !== g.id), ...items] }));
      return items;
    });
    host.on("project_thread_create", (a) => {
      const v = a.value as NewCreativeThread;
      const t = { ...v, archivedAt: null, createdAt: now(), updatedAt: now() };
      this.put(v.projectId, (s) => ({ threads: [...s.threads, t] }));
      return t;
    });
    return this;
  }
}

// What the person sees of a canvas, without times and in a fixed order:
// two canvases alike here look alike. A hidden card is not seen (the back
// end keeps a prompt, hidden, even when its adding is undone).
export function seen(s: CanvasSnapshot) {
  const shown = new Set(s.nodes.filter((n) => n.hiddenAt == null).map((n) => n.id));
  const nodes = s.nodes
    .filter((n) => shown.has(n.id))
    .map((n) => ({ id: n.id, kind: n.kind, thread: n.threadId, x: n.x, y: n.y, w: n.width, h: n.height, payload: n.payloadJson }))
    .sort((a, b) => (a.id < b.id ? -1 : 1));
  const edges = s.edges.filter((e) => shown.has(e.fromNodeId) && shown.has(e.toNodeId)).map((e) => `${e.id}:${e.fromNodeId}->${e.toNodeId}/${e.kind}#${e.ordinal}`).sort();
  const groups = s.groups.map((g) => `${g.id}:${g.name}@${g.x},${g.y},${g.width}x${g.height}`).sort();
  const items = s.groupItems.map((i) => `${i.groupId}<${i.nodeId}#${i.ordinal}`).sort();
  return { nodes, edges, groups, items };
}

