// The infinite canvas of one project. Every edit goes through the canvas
// commands; each answer, and each change the back end announces, re-reads the
// canvas, so what is drawn is what is stored.
import "@xyflow/react/dist/style.css";
import "./canvas.css";
import { startTransition, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { flushSync } from "react-dom";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import {
  Controls,
  ReactFlow,
  ReactFlowProvider,
  applyNodeChanges,
  useReactFlow,
  useStoreApi,
  type Connection,
  type Edge,
  type EdgeChange,
  type Node,
  type NodeChange,
  type Viewport,
} from "@xyflow/react";
import { BridgeError, EVENTS, invoke, listen, type AssetRecord } from "../bridge";
import { DRAG_TYPE } from "../library/Grid";
import { m } from "../messages";
import { ContextMenu, type MenuItem } from "../ui/ContextMenu";
import { PromptDialog } from "../ui/Modal";
import { useLatest } from "../ui/useLatest";
import {
  MAX_ZOOM,
  MIN_ZOOM,
  activeThreads,
  archivedThreads,
  assetPayload,
  assetSize,
  edgeKindFor,
  edgeThread,
  focusedThread,
  frameAround,
  keptEdits,
  layoutOf,
  newId,
  notePayload,
  parseDraft,
  parsePayload,
  promptPayload,
  toFlow,
  viewInput,
  withNodes,
  viewportOf,
  wouldCycle,
  type CanvasDraft,
  type CanvasNode,
  type CanvasSnapshot,
  type CanvasView,
  type FlowNode,
  type GroupData,
  type NodeData,
} from "./model";
import { Actions, type CanvasActions, type JobState } from "./nodes";
import { canvasTools, nodeTypes } from "./registry";
import "./cards";
import { DragLayer } from "./dragLayer";
import { LiveView, sameView } from "./liveView";
import { Backdrop, Overview } from "./overlays";
import { keepMeasured, keepUnchanged } from "./stable";
import { WorkflowPanel } from "./workflow/WorkflowPanel";

export const CANVAS_EVENTS = {
  creativeChanged: "creative://changed",
  imported: "project-canvas://imported",
} as const;

export const snapshotKey = (projectId: string) => ["project_canvas_get", projectId] as const;

// The canvas, creating its row first for a project that has none yet.
async function readCanvas(projectId: string): Promise<CanvasSnapshot> {
  try {
    return (await invoke("project_canvas_get", { projectId })) as CanvasSnapshot;
  } catch (e) {
    if (!(e instanceof BridgeError) || !e.message.startsWith("not found: project canvas")) throw e;
    await invoke("project_canvas_ensure", { projectId });
    return (await invoke("project_canvas_get", { projectId })) as CanvasSnapshot;
  }
}

export function useCanvas(projectId: string) {
  return useQuery({ queryKey: snapshotKey(projectId), queryFn: () => readCanvas(projectId) });
}

export interface CanvasProps {
  projectId: string;
  // Generation jobs by id, when the generation panel knows them.
  jobs?: Map<string, JobState>;
  onRetry?(jobId: string): void;
  onCancel?(jobId: string): void;
  // Tools the generation panel adds to the canvas's bar, and its panel
  // beside the canvas.
  toolbar?: (ctx: CanvasContext) => React.ReactNode;
  side?: (ctx: CanvasContext) => React.ReactNode;
}

export interface CanvasContext {
  snapshot: CanvasSnapshot;
  focused: string | null;
  selectedNodes: CanvasNode[];
  ensureThread(): Promise<string | null>;
  refresh(): void;
  // Where new work lands: the middle of what the user sees.
  centre(): { x: number; y: number };
  asset(id: string | null): AssetRecord | undefined;
  draft: CanvasDraft;
  saveDraft(next: CanvasDraft): void;
  // Runs an edit and reads the canvas again; a refusal is shown.
  run<T>(work: () => Promise<T>): Promise<T | undefined>;
}

export function Canvas(props: CanvasProps) {
  return (
    <ReactFlowProvider>
      <CanvasView {...props} />
    </ReactFlowProvider>
  );
}

const VIEW_SAVE_DELAY = 400;
// How long after the last arrow key a card's move is written.
const KEY_MOVE_DELAY = 300;
// How long the view rests before the flow view's store is told where it is.
const VIEW_SETTLE_DELAY = 120;

function CanvasView(props: CanvasProps) {
  const { projectId } = props;
  const qc = useQueryClient();
  const flow = useReactFlow();
  const store = useStoreApi();
  const canvas = useCanvas(projectId);
  const snap = canvas.data;
  const [wantedThread, setWantedThread] = useState<string | null>(null);
  const focused = snap ? focusedThread(snap, wantedThread) : null;
  const [nodes, setNodes] = useState<FlowNode[]>([]);
  const [edges, setEdges] = useState<Edge[]>([]);
  const [notice, setNotice] = useState<{ text: string; undo?: () => void; error?: boolean } | null>(null);
  const [menu, setMenu] = useState<{ x: number; y: number; items: MenuItem[] } | null>(null);
  const [renaming, setRenaming] = useState<string | null>(null);
  const [prompting, setPrompting] = useState<{ x: number; y: number } | null>(null);
  const [showHidden, setShowHidden] = useState(false);
  const [workflowOpen, setWorkflowOpen] = useState(false);
  const [draft, setDraft] = useState<CanvasDraft | null>(null);
  const wrapper = useRef<HTMLDivElement>(null);

  // The view as the flow view's store holds it, and as it is drawn while it
  // moves (liveView.ts): the store follows once the view rests, or at once
  // before a press on the canvas or anything else reads it.
  const [view, setView] = useState<Viewport>({ x: 0, y: 0, zoom: 1 });
  const [liveView] = useState(() => new LiveView());
  const told = useRef<Viewport>(view);
  const settleTimer = useRef<number | undefined>(undefined);
  const settle = useCallback(() => {
    window.clearTimeout(settleTimer.current);
    settleTimer.current = undefined;
    liveView.rest();
    const vp = liveView.view;
    if (sameView(vp, told.current)) return;
    told.current = vp;
    // At once, with the store's own effects, so that no input lands between.
    flushSync(() => setView(vp));
  }, [liveView]);
  const onViewportChange = useCallback(
    (vp: Viewport) => {
      liveView.move(vp);
      window.clearTimeout(settleTimer.current);
      settleTimer.current = window.setTimeout(settle, VIEW_SETTLE_DELAY);
    },
    [liveView, settle],
  );
  useEffect(() => () => {
    window.clearTimeout(settleTimer.current);
    liveView.dispose();
  }, [liveView]);
  const attachFlow = useCallback((el: HTMLDivElement | null) => liveView.attach(el), [liveView]);
  // A point of the screen on the canvas, as the view now shows it.
  const toFlowPoint = (p: { x: number; y: number }) => {
    settle();
    return flow.screenToFlowPosition(p);
  };

  const refresh = useCallback(() => void qc.invalidateQueries({ queryKey: snapshotKey(projectId) }), [qc, projectId]);

  // The back end's own changes of this canvas: projected generations and
  // imports.
  useEffect(() => {
    const offs = [
      listen(CANVAS_EVENTS.creativeChanged, refresh),
      listen(CANVAS_EVENTS.imported, refresh),
      listen(EVENTS.assetsChanged, () => void qc.invalidateQueries({ queryKey: ["canvas-assets", projectId] })),
    ];
    return () => offs.forEach((off) => off());
  }, [refresh, qc, projectId]);

  useEffect(() => {
    if (snap && draft == null) setDraft(parseDraft(snap.canvas.draftJson));
  }, [snap, draft]);

  // The assets the canvas shows, for their thumbnails and names.
  const assetIds = useMemo(() => [...new Set((snap?.nodes ?? []).map((n) => n.assetId).filter((x): x is string => !!x))].sort(), [snap?.nodes]);
  const assets = useQuery({
    queryKey: ["canvas-assets", projectId, assetIds],
    queryFn: () => invoke("get_assets_by_ids", { assetIds }),
    enabled: assetIds.length > 0,
  });
  const assetMap = useMemo(() => new Map((assets.data ?? []).map((a) => [a.id, a])), [assets.data]);

  useEffect(() => {
    if (!snap) return;
    const f = toFlow(snap, focused);
    setNodes((prev) => {
      const selected = new Set(prev.filter((n) => n.selected).map((n) => n.id));
      return keepMeasured(prev, keepUnchanged(prev, f.nodes.map((n) => (selected.has(n.id) ? { ...n, selected: true } : n))));
    });
    setEdges((prev) => {
      const selected = new Set(prev.filter((e) => e.selected).map((e) => e.id));
      return keepUnchanged(prev, f.edges.map((e) => (selected.has(e.id) ? { ...e, selected: true } : e)));
    });
    // What the view draws, not the stored view, which changes after every pan.
  }, [snap?.nodes, snap?.edges, snap?.groups, snap?.groupItems, snap?.threads, focused]);

  useEffect(() => liveView.scene(nodes, edges), [liveView, nodes, edges]);

  // Tells the user what the back end refused, after reading the canvas
  // again: what is drawn is then what is stored.
  const fail = useCallback(
    (e: unknown) => {
      const text = e instanceof Error ? e.message : String(e);
      setNotice({ text: m.canvas.refused(text), error: true });
      refresh();
    },
    [refresh],
  );

  // The number of edits on their way to the back end, on the screen's
  // element (data-writing), so that waiting for a write needs no guess.
  const screen = useRef<HTMLDivElement>(null);
  const writing = useRef(0);
  const writes = useCallback((d: number) => {
    writing.current += d;
    screen.current?.setAttribute("data-writing", String(writing.current));
  }, []);
  const run = useCallback(
    async <T,>(work: () => Promise<T>, reread = true): Promise<T | undefined> => {
      writes(1);
      try {
        const v = await work();
        writes(-1);
        if (reread) refresh();
        return v;
      } catch (e) {
        writes(-1);
        fail(e);
        return undefined;
      }
    },
    [refresh, fail, writes],
  );

  const saveDraft = useCallback(
    (next: CanvasDraft) => {
      setDraft(next);
      invoke("project_canvas_update_draft", { projectId, draftJson: JSON.stringify(next) }).catch(fail);
    },
    [projectId, fail],
  );

  const nodeById = useCallback((id: string) => snap?.nodes.find((n) => n.id === id), [snap]);

  const ensureThread = useCallback(async (): Promise<string | null> => {
    if (!snap) return null;
    if (focused) return focused;
    const id = newId("t");
    const ok = await run(() =>
      invoke("project_thread_create", { value: { id, projectId, title: m.canvas.threadTitle(activeThreads(snap).length + 1), origin: "direct" } }),
    );
    if (ok === undefined) return null;
    setWantedThread(id);
    return id;
  }, [snap, focused, run, projectId]);

  // The stored view follows pan and zoom, a moment after they stop, and is
  // flushed when the canvas closes.
  const lastView = useRef<Viewport | null>(null);
  const viewTimer = useRef<number | undefined>(undefined);
  const saveView = useCallback(
    (vp: Viewport, flush = false) => {
      lastView.current = vp;
      window.clearTimeout(viewTimer.current);
      const write = () => {
        const value = viewInput(projectId, vp, focused, snap?.view ?? null);
        const cmd = flush ? "project_canvas_view_flush" : "project_canvas_view_upsert";
        // The canvas kept for the next opening holds the view as stored.
        invoke(cmd, { value }).then((stored) => qc.setQueryData<CanvasSnapshot>(snapshotKey(projectId), (s) => (s ? { ...s, view: stored as CanvasView } : s)), fail);
      };
      if (flush) write();
      else viewTimer.current = window.setTimeout(write, VIEW_SAVE_DELAY);
    },
    [projectId, focused, snap, fail, qc],
  );
  const pendingFlush = useRef<() => void>(() => {});
  pendingFlush.current = () => {
    if (viewTimer.current !== undefined && lastView.current) saveView(lastView.current, true);
  };
  useEffect(() => {
    const flush = () => pendingFlush.current();
    window.addEventListener("beforeunload", flush);
    return () => {
      window.removeEventListener("beforeunload", flush);
      flush();
    };
  }, []);

  // The view opens where it was left, once the canvas is read.
  const opened = useRef(false);
  useEffect(() => {
    if (!snap || opened.current) return;
    opened.current = true;
    const vp = viewportOf(snap.view);
    if (snap.view?.focusedThreadId) setWantedThread(snap.view.focusedThreadId);
    if (vp) void flow.setViewport(vp);
    else if (snap.nodes.length) window.requestAnimationFrame(() => void flow.fitView({ padding: 0.15, maxZoom: 1 }));
  }, [snap, flow]);

  const selectThread = (id: string) => {
    setWantedThread(id);
    const vp = liveView.view;
    invoke("project_canvas_view_upsert", { value: viewInput(projectId, vp, id, snap?.view ?? null) }).then(refresh, fail);
  };

  // A drop changes nothing the user sees (the node is already where the
  // last move put it), and applying it renders every node of the canvas. So
  // its changes wait for the drop's write: its answer is taken at once, and
  // the node read back from it replaces the dragged one.
  const dragging = useRef(false);
  const [dragLayer] = useState(() => new DragLayer());
  const dropped = useRef<NodeChange<FlowNode>[]>([]);
  const keyMoves = useRef(new Map<string, { x: number; y: number }>());
  const keyTimer = useRef<number | undefined>(undefined);
  const writeKeyMoves = useRef<() => void>(() => {});
  // The drag's own drawing ends once the store is given the drop's places.
  const releaseDrag = useCallback(() => {
    dragLayer.release();
    liveView.release();
  }, [dragLayer, liveView]);
  const applyDropped = useCallback(() => {
    const kept = dropped.current;
    dropped.current = [];
    releaseDrag();
    if (kept.length) startTransition(() => setNodes((ns) => applyNodeChanges(kept, ns) as FlowNode[]));
  }, [releaseDrag]);
  // A change of the store during a drag (an answer, a card measured again)
  // renders cards and edges anew from where the store has them.
  useEffect(() => {
    let frame = 0;
    const off = store.subscribe(() => {
      if (!dragLayer.active || frame) return;
      frame = requestAnimationFrame(() => {
        frame = 0;
        dragLayer.redraw(store.getState(), wrapper.current);
      });
    });
    return () => {
      off();
      cancelAnimationFrame(frame);
    };
  }, [store, dragLayer]);
  const onNodesChange = useCallback((changes: NodeChange<FlowNode>[]) => {
    // Removal is the canvas's own decision (hide or delete), through the keys.
    const kept = changes.filter((c) => c.type !== "remove");
    if (kept.length === 0) return;
    // The moves of a drag are drawn without the store (dragLayer.ts).
    if (dragging.current && dragLayer.move(kept, store.getState(), wrapper.current)) {
      liveView.drag(dragLayer.positions());
      return;
    }
    if (dragging.current && kept.every((c) => c.type === "position" && c.dragging === false)) {
      dropped.current.push(...kept);
      return;
    }
    // Anything else comes after a drop still waiting, never before it.
    const all = dropped.current.length ? [...dropped.current, ...kept] : kept;
    dropped.current = [];
    setNodes((ns) => applyNodeChanges(all, ns) as FlowNode[]);
    // Outside a drag, a finished move is the arrow keys' (on a selected card).
    if (!dragging.current && kept.every((c) => c.type === "position" && c.dragging === false && c.position)) {
      for (const c of kept) if (c.type === "position" && c.position) keyMoves.current.set(c.id, c.position);
      window.clearTimeout(keyTimer.current);
      keyTimer.current = window.setTimeout(() => writeKeyMoves.current(), KEY_MOVE_DELAY);
    }
  }, [dragLayer, liveView, store]);
  const onDragStart = useCallback(() => {
    dragging.current = true;
  }, []);
  // A drop's places reach the store with its write's answer. A press or a
  // key before then (a second drag at once) would start from where the
  // cards stood before the drop, so the store takes them first.
  const catchUp = useCallback(() => {
    const kept = dropped.current;
    if (!kept.length || dragging.current) return;
    dropped.current = [];
    releaseDrag();
    flushSync(() => setNodes((ns) => applyNodeChanges(kept, ns) as FlowNode[]));
  }, [releaseDrag]);
  const onPress = useCallback(() => {
    settle();
    catchUp();
  }, [settle, catchUp]);

  const onDragStop = useLatest(
    (_: unknown, _node: Node | null, dragged: Node[]) => {
      dragging.current = false;
      if (!snap) return applyDropped();
      // Moved nodes are read back from their writes' answers; a moved group
      // (whose write answers no group) reads the whole canvas again.
      const answered: CanvasNode[] = [];
      let whole = false;
      void run(async () => {
        for (const d of dragged) {
          if (d.type === "group-frame") {
            whole = true;
            const data = d.data as GroupData;
            const g = data.group;
            const dx = d.position.x - g.x;
            const dy = d.position.y - g.y;
            await invoke("project_canvas_group_update", { value: { ...g, x: d.position.x, y: d.position.y, role: groupRole(g.role) } });
            // Its members go with the frame, unless they were dragged too.
            for (const id of data.memberIds) {
              if (dragged.some((x) => x.id === id)) continue;
              const n = snap.nodes.find((x) => x.id === id);
              if (!n || n.hiddenAt != null || n.positionLocked) continue;
              await invoke("project_canvas_node_update", { nodeId: id, value: layoutOf(n, { position: { x: n.x + dx, y: n.y + dy } }) });
            }
          } else {
            const n = snap.nodes.find((x) => x.id === d.id);
            if (!n) continue;
            const a = await invoke("project_canvas_node_update", { nodeId: n.id, value: layoutOf(n, { position: d.position }) });
            if (a) answered.push(a as CanvasNode);
            else whole = true;
          }
        }
        if (whole || answered.length === 0) return refresh();
        qc.setQueryData<CanvasSnapshot>(snapshotKey(projectId), (s) => (s ? withNodes(s, answered) : s));
        // The nodes read back stand in for their drop's own changes.
        const read = new Set(answered.map((n) => n.id));
        dropped.current = dropped.current.filter((c) => !("id" in c && read.has(c.id)));
      }, false).finally(applyDropped);
    },
  );

  // Cards moved by the arrow keys are written as a drop is, a moment after
  // the last key, and at once when the canvas closes.
  writeKeyMoves.current = () => {
    window.clearTimeout(keyTimer.current);
    keyTimer.current = undefined;
    const moved = keyMoves.current;
    keyMoves.current = new Map();
    const list = nodes.filter((n) => moved.has(n.id)).map((n) => ({ ...n, position: moved.get(n.id)! }));
    if (list.length) onDragStop(null, null, list);
  };
  useEffect(() => () => void (keyTimer.current !== undefined && writeKeyMoves.current()), []);

  const onConnect = useLatest(
    (c: Connection) => {
      if (!snap) return;
      const from = nodeById(c.source);
      const to = nodeById(c.target);
      if (!from || !to) return;
      const kind = edgeKindFor(from, to);
      if (!kind) return setNotice({ text: m.canvas.cannotConnect, error: true });
      if (wouldCycle(snap.edges, from.id, to.id)) return setNotice({ text: m.canvas.wouldCycle, error: true });
      void (async () => {
        const thread = edgeThread(from, to, focused) ?? (await ensureThread());
        if (!thread) return;
        const ordinal = snap.edges.filter((e) => e.toNodeId === to.id).length;
        await run(() =>
          invoke("project_canvas_edge_create", {
            value: { id: newId("e"), projectId, threadId: thread, fromNodeId: from.id, toNodeId: to.id, kind, ordinal },
          }),
        );
      })();
    },
  );

  const selectedNodes = nodes.filter((n) => n.selected && n.type !== "group-frame").map((n) => (n.data as NodeData).node);
  const selectedGroups = nodes.filter((n) => n.selected && n.type === "group-frame").map((n) => (n.data as GroupData).group);
  const selectedEdges = edges.filter((e) => e.selected);

  const removeNodes = useCallback(
    async (list: CanvasNode[]) => {
      if (!list.length) return;
      const outcomes: { node: CanvasNode; how: string }[] = [];
      await run(async () => {
        for (const n of list) {
          const how = await invoke("project_canvas_node_remove", { nodeId: n.id });
          if (typeof how === "string") outcomes.push({ node: n, how });
        }
      });
      if (!outcomes.length) return;
      setNotice({
        text: m.canvas.removed(outcomes.length),
        // Hidden nodes come back as they were; a deleted note or image is
        // placed again with the same id and content.
        undo: () =>
          void run(async () => {
            for (const { node: n, how } of outcomes) {
              if (how === "hidden") await invoke("project_canvas_node_restore", { projectId, nodeId: n.id });
              else
                await invoke("project_canvas_node_create", {
                  value: {
                    id: n.id,
                    projectId,
                    threadId: n.threadId ?? undefined,
                    kind: n.kind,
                    assetId: n.assetId ?? undefined,
                    role: n.role ?? undefined,
                    payloadJson: n.payloadJson,
                    x: n.x,
                    y: n.y,
                    width: n.width,
                    height: n.height,
                    zIndex: n.zIndex,
                    positionLocked: n.positionLocked,
                  },
                });
            }
            setNotice(null);
          }),
      });
    },
    [run, projectId],
  );

  const removeSelection = useCallback(() => {
    void (async () => {
      if (selectedEdges.length)
        await run(async () => {
          for (const e of selectedEdges) await invoke("project_canvas_edge_delete", { edgeId: e.id });
        });
      await removeNodes(selectedNodes);
    })();
  }, [selectedEdges, selectedNodes, run, removeNodes]);

  const topZ = () => Math.max(0, ...(snap?.nodes ?? []).map((n) => n.zIndex)) + 1;

  const addNote = useCallback(
    (at?: { x: number; y: number }) => {
      const p = at ?? centre();
      void run(() =>
        invoke("project_canvas_node_create", {
          value: { id: newId("n"), projectId, kind: "note", payloadJson: notePayload(""), x: p.x, y: p.y, width: 220, height: 140, zIndex: topZ(), positionLocked: false },
        }),
      );
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [run, projectId, snap],
  );

  // A prompt card the user writes, to draw references into and generate from.
  const addPrompt = useCallback(
    async (text: string, at: { x: number; y: number }) => {
      const thread = await ensureThread();
      if (!thread) return;
      await run(() =>
        invoke("project_canvas_node_create", {
          value: { id: newId("n"), projectId, threadId: thread, kind: "prompt", payloadJson: promptPayload(text), x: at.x, y: at.y, width: 240, height: 140, zIndex: topZ(), positionLocked: false },
        }),
      );
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [ensureThread, run, projectId, snap],
  );

  const centre = () => {
    const r = wrapper.current?.getBoundingClientRect();
    const p = toFlowPoint({ x: (r?.left ?? 0) + (r?.width ?? 800) / 2, y: (r?.top ?? 0) + (r?.height ?? 600) / 2 });
    return { x: Math.round(p.x - 110), y: Math.round(p.y - 70) };
  };

  const groupSelection = useCallback(() => {
    const members = selectedNodes.filter((n) => !snap?.groupItems.some((i) => i.nodeId === n.id));
    const frame = frameAround(members);
    if (!frame || !snap) return;
    const name = m.canvas.groupName(snap.groups.length + 1);
    void run(() =>
      invoke("project_canvas_group_create", {
        value: { id: newId("g"), projectId, name, ...frame, zIndex: snap.groups.length },
        nodeIds: members.map((n) => n.id),
      }),
    );
  }, [selectedNodes, snap, run, projectId]);

  const ungroup = useCallback(
    (ids: string[]) => {
      if (!ids.length) return;
      void run(async () => {
        for (const id of ids) await invoke("project_canvas_group_delete", { groupId: id });
      });
    },
    [run],
  );

  // Library assets dropped on the canvas become reference images where they
  // fall, side by side.
  const dropAssets = useCallback(
    async (ids: string[], at: { x: number; y: number }) => {
      if (!ids.length) return;
      const records = await invoke("get_assets_by_ids", { assetIds: ids }).catch((e) => (fail(e), [] as AssetRecord[]));
      let x = at.x;
      let z = topZ();
      await run(async () => {
        for (const a of records) {
          const size = assetSize(a.width, a.height);
          await invoke("project_canvas_node_create", {
            value: {
              id: newId("n"),
              projectId,
              kind: "asset",
              assetId: a.id,
              role: "reference",
              payloadJson: assetPayload(a.name, a.width, a.height),
              x: Math.round(x),
              y: Math.round(at.y),
              ...size,
              zIndex: z++,
              positionLocked: false,
            },
          });
          x += size.width + 24;
        }
      });
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [run, projectId, fail, snap],
  );

  const onDrop = (e: React.DragEvent) => {
    const raw = e.dataTransfer.getData(DRAG_TYPE);
    if (!raw) return;
    e.preventDefault();
    let ids: string[] = [];
    try {
      const v = JSON.parse(raw);
      ids = Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];
    } catch {
      return;
    }
    const at = Number.isFinite(e.clientX) && Number.isFinite(e.clientY) ? toFlowPoint({ x: e.clientX, y: e.clientY }) : centre();
    void dropAssets(ids, at);
  };

  const saveNote = useCallback(
    (nodeId: string, text: string) => {
      if (!draft) return;
      // The text is kept in the draft until the back end has it.
      const keep = { ...draft, unsaved_notes: { ...(draft.unsaved_notes ?? {}), [nodeId]: text } };
      const n = nodeById(nodeId);
      void (async () => {
        try {
          await invoke("project_canvas_note_update", { nodeId, payloadJson: notePayload(text, n ? parsePayload(n.payloadJson) : undefined) });
          const rest = { ...(draft.unsaved_notes ?? {}) };
          delete rest[nodeId];
          if (draft.unsaved_notes?.[nodeId] !== undefined) saveDraft({ ...draft, unsaved_notes: rest });
          refresh();
        } catch (e) {
          saveDraft(keep);
          fail(e);
        }
      })();
    },
    [draft, nodeById, saveDraft, refresh, fail],
  );

  const kept = snap && draft?.unsaved_notes ? keptEdits(snap, draft.unsaved_notes) : {};
  const dropKept = (id: string) => {
    if (!draft) return;
    const rest = { ...(draft.unsaved_notes ?? {}) };
    delete rest[id];
    saveDraft({ ...draft, unsaved_notes: rest });
  };

  // The nodes' actions change only with what nodes draw (assets, jobs); the
  // callbacks read the canvas of the moment, so that a re-read canvas does
  // not render every node again.
  const live = useRef({ saveNote, nodeById, run, snap, onRetry: props.onRetry, onCancel: props.onCancel });
  live.current = { saveNote, nodeById, run, snap, onRetry: props.onRetry, onCancel: props.onCancel };
  const actions: CanvasActions = useMemo(
    () => ({
      asset: (id) => (id ? assetMap.get(id) : undefined),
      job: (id) => (id ? props.jobs?.get(id) : undefined),
      saveNote: (id, text) => live.current.saveNote(id, text),
      resized: (id, r) => {
        const n = live.current.nodeById(id);
        if (n) void live.current.run(() => invoke("project_canvas_node_update", { nodeId: id, value: layoutOf(n, { position: { x: r.x, y: r.y }, width: r.width, height: r.height }) }));
      },
      renameGroup: (id) => setRenaming(id),
      resizedGroup: (id, r) => {
        const g = live.current.snap?.groups.find((x) => x.id === id);
        if (g) void live.current.run(() => invoke("project_canvas_group_update", { value: { ...g, ...r, role: groupRole(g.role) } }));
      },
      retry: (id) => live.current.onRetry?.(id),
      cancel: (id) => live.current.onCancel?.(id),
    }),
    [assetMap, props.jobs],
  );

  // The flow view's handlers keep their identity from render to render:
  // a new function there renders every node of the canvas again (the
  // nodes' layer takes the context menu's), which on a large canvas is most
  // of the time of a drag's drop.
  const onEdgesChange = useLatest((changes: EdgeChange<Edge>[]) => {
    const picked = new Map<string, boolean>();
    for (const c of changes) if (c.type === "select") picked.set(c.id, c.selected);
    if (picked.size === 0) return;
    setEdges((es) => es.map((e) => (picked.has(e.id) ? { ...e, selected: picked.get(e.id) } : e)));
  });
  const onMoveEnd = useLatest((_: unknown, vp: Viewport) => saveView(vp));
  const onPaneContextMenu = useLatest((e: MouseEvent | React.MouseEvent) => {
    e.preventDefault();
    const at = toFlowPoint({ x: e.clientX, y: e.clientY });
    setMenu({
      x: e.clientX,
      y: e.clientY,
      items: [
        { label: m.canvas.addNote, action: () => addNote(at) },
        { label: m.canvas.addPrompt, action: () => setPrompting(at) },
      ],
    });
  });
  const onNodeContextMenu = useLatest((e: React.MouseEvent, n: Node) => {
    e.preventDefault();
    const items: MenuItem[] = [];
    if (n.type === "group-frame") {
      items.push({ label: m.canvas.renameGroup, action: () => setRenaming(n.id) });
      items.push({ label: m.canvas.ungroup, action: () => ungroup([n.id]) });
    } else {
      const node = (n.data as NodeData).node;
      items.push({
        label: node.positionLocked ? m.canvas.unlock : m.canvas.lock,
        action: () => void run(() => invoke("project_canvas_node_update", { nodeId: node.id, value: { ...layoutOf(node, {}), positionLocked: !node.positionLocked } })),
      });
      items.push({ label: m.canvas.bringFront, action: () => void run(() => invoke("project_canvas_node_update", { nodeId: node.id, value: { ...layoutOf(node, {}), zIndex: topZ() } })) });
      items.push({ label: m.canvas.remove, danger: true, action: () => void removeNodes([node]) });
    }
    setMenu({ x: e.clientX, y: e.clientY, items });
  });

  const onKey = (e: React.KeyboardEvent) => {
    const t = e.target as HTMLElement;
    if (t.closest("input, textarea, [contenteditable=true]")) return;
    const mod = e.ctrlKey || e.metaKey;
    if (e.key === "Delete" || e.key === "Backspace") {
      e.preventDefault();
      removeSelection();
    } else if (mod && e.key.toLowerCase() === "g" && !e.shiftKey) {
      e.preventDefault();
      groupSelection();
    } else if (mod && e.key.toLowerCase() === "g" && e.shiftKey) {
      e.preventDefault();
      ungroup(selectedGroups.map((g) => g.id));
    } else if (mod && e.key.toLowerCase() === "a") {
      e.preventDefault();
      setNodes((ns) => ns.map((n) => ({ ...n, selected: n.type !== "group-frame" })));
    } else if (e.key === "Escape") {
      setNodes((ns) => ns.map((n) => ({ ...n, selected: false })));
      setEdges((es) => es.map((x) => ({ ...x, selected: false })));
    }
  };

  if (canvas.isError) return <div className="empty-state" role="alert">{(canvas.error as Error).message}</div>;
  if (!snap) return <div className="empty-state">{m.canvas.loading}</div>;

  const threads = activeThreads(snap);
  const archived = archivedThreads(snap);
  const hidden = snap.nodes.filter((n) => n.hiddenAt != null);
  const ctx: CanvasContext = {
    snapshot: snap,
    focused,
    selectedNodes,
    ensureThread,
    refresh,
    centre: () => centre(),
    asset: (id) => (id ? assetMap.get(id) : undefined),
    draft: draft ?? { schema_version: 1 },
    saveDraft,
    run,
  };
  const renamingGroup = renaming ? snap.groups.find((g) => g.id === renaming) : undefined;

  return (
    <Actions.Provider value={actions}>
      <div className="canvas-screen" ref={screen} data-canvas={projectId} data-focused-thread={focused ?? ""}>
        <div className="canvas-bar">
          <div className="threads" role="tablist" aria-label={m.canvas.threads}>
            {threads.map((t) => (
              <button
                key={t.id}
                role="tab"
                aria-selected={t.id === focused}
                className={"thread-tab" + (t.id === focused ? " active" : "")}
                data-thread={t.id}
                onClick={() => selectThread(t.id)}
                onContextMenu={(e) => {
                  e.preventDefault();
                  setMenu({
                    x: e.clientX,
                    y: e.clientY,
                    items: [{ label: m.canvas.archiveThread, action: () => void run(() => invoke("project_thread_archive", { threadId: t.id })) }],
                  });
                }}
              >
                {t.title}
              </button>
            ))}
            <button
              className="thread-tab add"
              title={m.canvas.newThread}
              onClick={() => {
                const id = newId("t");
                void run(() => invoke("project_thread_create", { value: { id, projectId, title: m.canvas.threadTitle(threads.length + 1), origin: "direct" } })).then(
                  (v) => v !== undefined && selectThread(id),
                );
              }}
            >
              ＋
            </button>
            {archived.length > 0 && (
              <button
                className="thread-tab archived"
                onClick={(e) =>
                  setMenu({
                    x: e.clientX,
                    y: e.clientY,
                    items: archived.map((t) => ({
                      label: m.canvas.restoreThread(t.title),
                      action: () => void run(() => invoke("project_thread_restore", { threadId: t.id })),
                    })),
                  })
                }
              >
                {m.canvas.archived(archived.length)}
              </button>
            )}
          </div>
          <div className="tools">
            <button onClick={() => addNote()}>{m.canvas.addNote}</button>
            <button data-add-prompt onClick={() => setPrompting(centre())}>{m.canvas.addPrompt}</button>
            <button disabled={selectedNodes.length === 0} onClick={groupSelection} title="Ctrl+G">{m.canvas.group}</button>
            <button disabled={selectedGroups.length === 0} onClick={() => ungroup(selectedGroups.map((g) => g.id))} title="Ctrl+Shift+G">{m.canvas.ungroup}</button>
            <button disabled={selectedNodes.length + selectedEdges.length === 0} onClick={removeSelection} title="Delete">{m.canvas.remove}</button>
            <button onClick={() => void flow.fitView({ padding: 0.15, duration: 200 })}>{m.canvas.fit}</button>
            {hidden.length > 0 && (
              <button className={showHidden ? "active" : ""} onClick={() => setShowHidden(!showHidden)}>{m.canvas.hidden(hidden.length)}</button>
            )}
            <button className={workflowOpen ? "active" : ""} data-open-workflow onClick={() => setWorkflowOpen(!workflowOpen)}>{m.workflow.open}</button>
            {canvasTools().map(({ key, component: Tool }) => <Tool key={key} ctx={ctx} />)}
            {props.toolbar?.(ctx)}
          </div>
        </div>
        {notice && (
          <div className={"canvas-notice" + (notice.error ? " error" : "")} role={notice.error ? "alert" : "status"}>
            <span>{notice.text}</span>
            {notice.undo && <button onClick={notice.undo}>{m.canvas.undo}</button>}
            <button onClick={() => setNotice(null)} aria-label={m.canvas.close}>×</button>
          </div>
        )}
        {Object.entries(kept).map(([id, text]) => (
          <div key={id} className="canvas-notice kept" role="alert" data-kept={id}>
            <span>{m.canvas.keptEdit(text)}</span>
            <button onClick={() => saveNote(id, text)}>{m.canvas.applyAgain}</button>
            <button onClick={() => dropKept(id)}>{m.canvas.discard}</button>
          </div>
        ))}
        <div className="canvas-body">
          {showHidden && (
            <aside className="hidden-list" aria-label={m.canvas.hiddenTitle}>
              <h3>{m.canvas.hiddenTitle}</h3>
              {hidden.map((n) => (
                <div key={n.id} className="hidden-item" data-hidden={n.id}>
                  <span>{describe(n, assetMap.get(n.assetId ?? ""))}</span>
                  <button onClick={() => void run(() => invoke("project_canvas_node_restore", { projectId, nodeId: n.id }))}>{m.canvas.restore}</button>
                </div>
              ))}
            </aside>
          )}
          <div className="flow" ref={wrapper} tabIndex={0} onKeyDown={onKey} onPointerDownCapture={onPress} onMouseDownCapture={catchUp} onKeyDownCapture={catchUp} onDragOver={(e) => e.dataTransfer.types.includes(DRAG_TYPE) && e.preventDefault()} onDrop={onDrop}>
            <ReactFlow
              ref={attachFlow}
              viewport={view}
              onViewportChange={onViewportChange}
              nodes={nodes}
              edges={edges}
              nodeTypes={nodeTypes()}
              onNodesChange={onNodesChange}
              onEdgesChange={onEdgesChange}
              onNodeDragStart={onDragStart}
              onNodeDragStop={onDragStop}
              onConnect={onConnect}
              onMoveEnd={onMoveEnd}
              onPaneContextMenu={onPaneContextMenu}
              onNodeContextMenu={onNodeContextMenu}
              deleteKeyCode={null}
              selectionKeyCode="Shift"
              multiSelectionKeyCode={["Control", "Meta"]}
              minZoom={MIN_ZOOM}
              maxZoom={MAX_ZOOM}
              proOptions={{ hideAttribution: true }}
            >
              <Backdrop live={liveView} />
              <Overview live={liveView} />
              <Controls showInteractive={false} />
            </ReactFlow>
            {snap.nodes.filter((n) => n.hiddenAt == null).length === 0 && <div className="canvas-empty">{m.canvas.empty}</div>}
          </div>
          {workflowOpen && <WorkflowPanel key={projectId} projectId={projectId} onClose={() => setWorkflowOpen(false)} />}
          {props.side?.(ctx)}
        </div>
        {menu && <ContextMenu x={menu.x} y={menu.y} items={menu.items} onClose={() => setMenu(null)} />}
        {prompting && (
          <PromptDialog
            title={m.canvas.addPrompt}
            label={m.canvas.promptText}
            draftKey={`prompt-card:${projectId}`}
            onClose={() => setPrompting(null)}
            onSubmit={(text) => {
              const at = prompting;
              setPrompting(null);
              void addPrompt(text, at);
            }}
          />
        )}
        {renamingGroup && (
          <PromptDialog
            title={m.canvas.renameGroup}
            label={m.canvas.groupNameLabel}
            initial={renamingGroup.name}
            onClose={() => setRenaming(null)}
            onSubmit={(name) => {
              setRenaming(null);
              void run(() => invoke("project_canvas_group_update", { value: { ...renamingGroup, name, role: groupRole(renamingGroup.role) } }));
            }}
          />
        )}
      </div>
    </Actions.Provider>
  );
}

function describe(n: CanvasNode, a: AssetRecord | undefined): string {
  const p = parsePayload(n.payloadJson);
  if (n.kind === "asset") return a?.name ?? String((p.snapshot as { name?: string } | undefined)?.name ?? m.canvas.kinds.asset);
  const text = typeof p.text === "string" ? p.text : "";
  return `${m.canvas.kinds[n.kind]}${text ? " · " + text.slice(0, 24) : ""}`;
}

type GroupRole = "base" | "style" | "composition" | "candidate" | "rejected";
const GROUP_ROLES: readonly string[] = ["base", "style", "composition", "candidate", "rejected"];

function groupRole(r: string | null): GroupRole | undefined {
  return r && GROUP_ROLES.includes(r) ? (r as GroupRole) : undefined;
}

export { promptPayload };
