// The infinite canvas of one project. A person's edits go through the editor
// (editor/), which writes them with the canvas commands and keeps their undo;
// each answer, and each change the back end announces, re-reads the canvas,
// so what is drawn is what is stored.
import "@xyflow/react/dist/style.css";
import "./canvas.css";
import { startTransition, useCallback, useEffect, useMemo, useRef, useState, type SetStateAction } from "react";
import { flushSync } from "react-dom";
import { useQueryClient } from "@tanstack/react-query";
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
import type { AssetRecord } from "../bridge";
import { DRAG_TYPE } from "../library/Grid";
import { m } from "../messages";
import { ContextMenu, type MenuItem } from "../ui/ContextMenu";
import { PromptDialog } from "../ui/Modal";
import { useLatest } from "../ui/useLatest";
import {
  MAX_ZOOM,
  activeThreads,
  archivedThreads,
  focusedThread,
  keptEdits,
  newId,
  parseDraft,
  parsePayload,
  promptPayload,
  toFlow,
  viewInput,
  viewportOf,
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
import { FAR_MIN_CARDS, LiveView, boundsOf, sameView, viewBox, type MountWindow } from "./liveView";
import { admit, admitted, culled, edgesAmong } from "./cull";
import { coveredInsets, fitViewport, storableView, zoomFloor } from "./fit";
import { rendered } from "./renders";
import { settleFresh } from "./editor/placement";
import { useWheelMode, wheelProps } from "./wheel";
import { Backdrop, Overview } from "./overlays";
import { keepMeasured, keepUnchanged } from "./stable";
import { WorkflowPanel } from "./workflow/WorkflowPanel";
import { actionFor, canvasActions, keyLabel, type Action, type KeyPress } from "./editor/actions";
import { Editor, type EditorHost, type Selection } from "./editor/editor";
import { HelpSheet } from "./editor/HelpSheet";
import { groupMenu } from "./editor/grouping";
import { LibraryPanel } from "./LibraryPanel";
import { useCardFocus } from "./focus";
import { withoutFocus } from "./lookup";
import {
  archiveThread,
  createThread,
  importPasted,
  keepAnswered,
  placeSettled,
  readAssets,
  refreshCanvas,
  restoreThread,
  useCanvas,
  useCanvasAssets,
  useViewSaving,
  writeDraft,
  writeThreadView,
} from "./data";

export interface CanvasProps {
  projectId: string;
  // Generation jobs by id, when the generation panel knows them.
  jobs?: Map<string, JobState>;
  onRetry?(jobId: string): void;
  onCancel?(jobId: string): void;
  onRetrieve?(jobId: string): void;
  // Tools the generation panel adds to the canvas's bar, and its panel
  // beside the canvas.
  toolbar?: (ctx: CanvasContext) => React.ReactNode;
  side?: (ctx: CanvasContext) => React.ReactNode;
  // The card to centre and select once the canvas is read.
  focus?: string | null;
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
  // Centres the view on a card and selects it; false when it is not drawn.
  focus(nodeId: string): boolean;
}

export function Canvas(props: CanvasProps) {
  return (
    <ReactFlowProvider>
      <CanvasView {...props} />
    </ReactFlowProvider>
  );
}

// "Fit" leaves the cards clear of what lies over the canvas: the notices at
// the top, the zoom buttons, the overview, a floating panel.
const OVER_CANVAS = ".canvas-notice, .react-flow__controls, .canvas-overview, .agent-panel";
const FIT_MARGIN = 40;

// In the select tool only the middle button pans.
const PAN_BUTTONS_SELECTING = [1];

// Whether a press pans the view: on the empty canvas, by the middle button,
// or by the first where it pans (Shift draws a selection box instead).
export function pansFrom(e: { target: EventTarget | null; button: number; shiftKey: boolean }, leftPans: boolean) {
  const onPane = e.target instanceof Element && e.target.classList.contains("react-flow__pane");
  return onPane && !e.shiftKey && (e.button === 1 || (e.button === 0 && leftPans));
}

// How long after the last arrow key a card's move is written.
const KEY_MOVE_DELAY = 300;
// How long a card's first measure waits for more (see onNodesChange).
const MEASURE_DELAY = 250;
// A card measured as it enters the page, not resized by a person.
const isMeasure = (c: NodeChange<FlowNode>) => c.type === "dimensions" && c.resizing === undefined && !c.setAttributes;
// How long the view rests before the flow view's store is told where it is.
const VIEW_SETTLE_DELAY = 120;

function CanvasView(props: CanvasProps) {
  rendered("screen");
  const { projectId } = props;
  const qc = useQueryClient();
  const flow = useReactFlow();
  const store = useStoreApi();
  const canvas = useCanvas(projectId);
  const snap = canvas.data;
  const [wantedThread, setWantedThread] = useState<string | null>(null);
  const focused = snap ? focusedThread(snap, wantedThread) : null;
  const [nodes, setNodesNow] = useState<FlowNode[]>([]);
  // Cards' first measures not applied yet (see onNodesChange). Every other
  // change of the cards takes them along: a card handed to the flow view
  // anew without its measure would be unmeasured there, its edges unseen.
  const measures = useRef<NodeChange<FlowNode>[]>([]);
  const setNodes = useCallback((next: SetStateAction<FlowNode[]>) => {
    const pending = measures.current;
    measures.current = [];
    setNodesNow((ns) => {
      const base = pending.length ? (applyNodeChanges(pending, ns) as FlowNode[]) : ns;
      return typeof next === "function" ? next(base) : next;
    });
  }, []);
  const [edges, setEdges] = useState<Edge[]>([]);
  const [notice, setNotice] = useState<{ text: string; undo?: () => void; error?: boolean } | null>(null);
  // Cards the program made (a generation's, an import's) that landed out of view.
  const [away, setAway] = useState<string[]>([]);
  const [menu, setMenu] = useState<{ x: number; y: number; items: MenuItem[] } | null>(null);
  const [renaming, setRenaming] = useState<string | null>(null);
  const [prompting, setPrompting] = useState<{ x: number; y: number } | null>(null);
  const [showHidden, setShowHidden] = useState(false);
  const [workflowOpen, setWorkflowOpen] = useState(false);
  const [draft, setDraft] = useState<CanvasDraft | null>(null);
  const [helpOpen, setHelpOpen] = useState(false);
  const [libraryOpen, setLibraryOpen] = useState(false);
  // What a drag on empty canvas does: pan the view (hand) or draw a box that
  // selects (select). Space or the middle button pans in either.
  const [tool, setTool] = useState<"hand" | "select">("hand");
  // While Space is held a drag pans the view, over cards too.
  const [spaceHeld, setSpaceHeld] = useState(false);
  useEffect(() => {
    const typing = (e: KeyboardEvent) => (e.target as HTMLElement | null)?.closest?.("input, textarea, select, button, [contenteditable=true]");
    const down = (e: KeyboardEvent) => e.code === "Space" && !e.repeat && !typing(e) && setSpaceHeld(true);
    const up = (e: KeyboardEvent) => e.code === "Space" && setSpaceHeld(false);
    const off = () => setSpaceHeld(false);
    window.addEventListener("keydown", down);
    window.addEventListener("keyup", up);
    window.addEventListener("blur", off);
    return () => {
      window.removeEventListener("keydown", down);
      window.removeEventListener("keyup", up);
      window.removeEventListener("blur", off);
    };
  }, []);
  const wrapper = useRef<HTMLDivElement>(null);
  const wheel = wheelProps(useWheelMode());

  // The editor reads the screen of the moment through this host; its
  // history is the project's, kept for the run.
  const hostRef = useRef<Omit<EditorHost, "projectId"> | null>(null);
  const editor = useMemo(() => {
    const live = () => hostRef.current!;
    const host: EditorHost = {
      projectId,
      snapshot: () => live().snapshot(),
      selection: () => live().selection(),
      select: (ids) => live().select(ids),
      focused: () => live().focused(),
      ensureThread: () => live().ensureThread(),
      centre: () => live().centre(),
      reread: () => live().reread(),
      failed: (e) => live().failed(e),
      writes: (d) => live().writes?.(d),
      notify: (t) => live().notify?.(t),
      view: {
        zoomIn: () => live().view?.zoomIn(),
        zoomOut: () => live().view?.zoomOut(),
        actualSize: () => live().view?.actualSize(),
        fit: () => live().view?.fit(),
      },
    };
    return new Editor(host);
  }, [projectId]);
  // Cards to select once the canvas read again holds them (a paste's).
  const pendingSelect = useRef<Set<string> | null>(null);
  const selection = useRef<Selection>({ nodes: [], edges: [], groups: [] });

  // The view as the flow view's store holds it, and as it is drawn while it
  // moves (liveView.ts): the store follows once the view rests, or at once
  // before a press on the canvas or anything else reads it.
  const [view, setView] = useState<Viewport>({ x: 0, y: 0, zoom: 1 });
  const [liveView] = useState(() => new LiveView(FAR_MIN_CARDS));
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
  // A view taken at once, the flow view's own included, so that nothing of
  // it puts back the one it was first given.
  const jumpTo = (vp: Viewport) => {
    window.clearTimeout(settleTimer.current);
    told.current = vp;
    setView(vp);
    liveView.move(vp);
    liveView.rest();
    void flow.setViewport(vp);
  };
  // A point of the screen on the canvas, as the view now shows it.
  const toFlowPoint = (p: { x: number; y: number }) => {
    settle();
    return flow.screenToFlowPosition(p);
  };

  const refresh = useCallback(() => refreshCanvas(qc, projectId), [qc, projectId]);

  useEffect(() => {
    if (snap && draft == null) setDraft(parseDraft(snap.canvas.draftJson));
  }, [snap, draft]);

  // The assets the canvas shows, for their thumbnails and names.
  const assetIds = useMemo(() => [...new Set((snap?.nodes ?? []).map((n) => n.assetId).filter((x): x is string => !!x))].sort(), [snap?.nodes]);
  const assets = useCanvasAssets(projectId, assetIds);
  const assetMap = useMemo(() => new Map((assets.data ?? []).map((a) => [a.id, a])), [assets.data]);

  useEffect(() => {
    if (!snap) return;
    const f = toFlow(snap, focused);
    setNodes((prev) => {
      const wanted = pendingSelect.current;
      if (wanted && f.nodes.some((n) => wanted.has(n.id))) pendingSelect.current = null;
      const selected = wanted ?? new Set(prev.filter((n) => n.selected).map((n) => n.id));
      return keepMeasured(prev, keepUnchanged(prev, f.nodes.map((n) => (selected.has(n.id) ? { ...n, selected: true } : n))));
    });
    setEdges((prev) => {
      const selected = new Set(prev.filter((e) => e.selected).map((e) => e.id));
      return keepUnchanged(prev, f.edges.map((e) => (selected.has(e.id) ? { ...e, selected: true } : e)));
    });
    // What the view draws, not the stored view, which changes after every pan.
  }, [snap?.nodes, snap?.edges, snap?.groups, snap?.groupItems, snap?.threads, focused]);

  // Only the cards near the view are in the page (cull.ts); the window
  // follows the view (liveView.ts).
  const [mountWindow, setMountWindow] = useState<MountWindow | undefined>(undefined);
  const inWindow = useMemo(() => culled(nodes, mountWindow ?? null), [nodes, mountWindow]);
  // A new window's cards come in batches, a frame apart (cull.ts, admit);
  // null once the page holds them all. The first window comes whole.
  const [admittedIds, setAdmittedIds] = useState<ReadonlySet<string> | null>(null);
  const mounted = useMemo(() => admitted(inWindow, admittedIds), [inWindow, admittedIds]);
  const mountedNow = useRef(mounted);
  mountedNow.current = mounted;
  const admittedNow = useRef(admittedIds);
  admittedNow.current = admittedIds;
  const hadWindow = useRef(false);
  const newWindow = useCallback((w: MountWindow) => {
    const held = hadWindow.current ? new Set(mountedNow.current.map((n) => n.id)) : null;
    hadWindow.current = true;
    startTransition(() => {
      setMountWindow(w);
      setAdmittedIds(held);
    });
  }, []);
  useEffect(() => {
    if (!admittedIds) return;
    let frame = 0;
    const next = () => {
      // A pan or zoom begun again holds the rest back until it rests.
      if (liveView.isMoving()) return void (frame = requestAnimationFrame(next));
      const { w, h } = liveView.paneSize();
      const v = viewBox(liveView.view, w, h);
      setAdmittedIds(admit(inWindow, admittedIds, { x: v.x + v.w / 2, y: v.y + v.h / 2 }));
    };
    frame = requestAnimationFrame(next);
    return () => cancelAnimationFrame(frame);
  }, [admittedIds, inWindow, liveView]);
  const mountedEdges = useMemo(() => edgesAmong(edges, mounted, nodes) as Edge[], [edges, mounted, nodes]);
  // Until the page holds the whole window, the backdrop paints the cards it
  // lacks.
  const complete = mounted === inWindow;
  useEffect(() => liveView.scene(nodes, edges, mounted, complete ? mountWindow : undefined), [liveView, nodes, edges, mounted, mountWindow, complete]);
  useEffect(() => () => void (liveView.onWindow = null), [liveView]);
  // How far out the wheel may go: as far as fitting the cards takes.
  // The cards' bounds are found once per change of the cards, not per new
  // window: on a large canvas that takes a while.
  const cardBounds = useMemo(() => boundsOf(nodes), [nodes]);
  const floor = useMemo(() => zoomFloor(cardBounds, liveView.paneSize()), [cardBounds, liveView, mountWindow]);

  // Cards that appear without this screen making them are the program's;
  // those out of view are offered with a notice that goes to them.
  const known = useRef<Set<string> | null>(null);
  useEffect(() => {
    if (!snap) return;
    const shown = snap.nodes.filter((n) => n.hiddenAt == null);
    if (!known.current) {
      known.current = new Set(shown.map((n) => n.id));
      return;
    }
    const mine = pendingSelect.current;
    const fresh = shown.filter((n) => !known.current!.has(n.id) && !mine?.has(n.id));
    for (const n of shown) known.current.add(n.id);
    if (!fresh.length) return;
    // Beside what they belong to, off every other card; the program's own
    // placing, not a step of the person's history.
    const moves = settleFresh(snap.nodes, snap.edges, new Set(fresh.map((n) => n.id)));
    if (moves.size) void placeRef.current(() => placeSettled(fresh, moves));
    const r = wrapper.current?.getBoundingClientRect();
    if (!r || r.width === 0) return;
    const v = viewBox(liveView.view, r.width, r.height);
    const out = fresh.map((n) => ({ ...n, ...(moves.get(n.id) ?? {}) })).filter((n) => n.x + n.width < v.x || n.x > v.x + v.w || n.y + n.height < v.y || n.y > v.y + v.h);
    if (out.length) setAway((a) => [...new Set([...a, ...out.map((n) => n.id)])]);
  }, [snap, liveView]);
  const goAway = () => {
    const list = (snap?.nodes ?? []).filter((n) => away.includes(n.id) && n.hiddenAt == null);
    setAway([]);
    if (!list.length) return;
    const x0 = Math.min(...list.map((n) => n.x));
    const y0 = Math.min(...list.map((n) => n.y));
    const x1 = Math.max(...list.map((n) => n.x + n.width));
    const y1 = Math.max(...list.map((n) => n.y + n.height));
    void flow.fitBounds({ x: x0, y: y0, width: x1 - x0, height: y1 - y0 }, { padding: 0.4, duration: 200 });
  };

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
  const placeRef = useRef<(work: () => Promise<unknown>) => Promise<unknown>>(async () => undefined);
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

  placeRef.current = run;

  const saveDraft = useCallback(
    (next: CanvasDraft) => {
      setDraft(next);
      writeDraft(projectId, next).catch(fail);
    },
    [projectId, fail],
  );


  const ensureThread = useCallback(async (): Promise<string | null> => {
    if (!snap) return null;
    if (focused) return focused;
    const id = newId("t");
    const ok = await run(() => createThread(projectId, id, m.canvas.threadTitle(activeThreads(snap).length + 1)));
    if (ok === undefined) return null;
    setWantedThread(id);
    return id;
  }, [snap, focused, run, projectId]);

  // The stored view follows pan and zoom, a moment after they stop, and is
  // flushed when the canvas closes.
  const saveView = useViewSaving((vp) => viewInput(projectId, storableView(vp, liveView.paneSize()), focused, snap?.view ?? null), fail, () => liveView.isMoving());

  // The view opens where it was left, once the canvas is read.
  const opened = useRef(false);
  useEffect(() => {
    if (!snap || opened.current) return;
    opened.current = true;
    const vp = viewportOf(snap.view);
    if (snap.view?.focusedThreadId) setWantedThread(snap.view.focusedThreadId);
    // The cards to mount are known once the view is.
    liveView.onWindow = newWindow;
    if (vp) jumpTo(vp);
    else liveView.rest();
    // Opened for the first time: every card in view, with room around.
    if (!vp && snap.nodes.length && !props.focus)
      window.requestAnimationFrame(() => {
        const fitted = fitted_(Math.round(0.15 * Math.min(liveView.paneSize().w, liveView.paneSize().h)));
        if (fitted) jumpTo(fitted);
      });
  }, [snap, flow]);
  const focusCard = useCardFocus({
    snapshot: snap,
    wanted: props.focus ?? null,
    zoom: () => liveView.view.zoom,
    pane: () => {
      const r = wrapper.current?.getBoundingClientRect();
      return r ? { width: r.width, height: r.height } : null;
    },
    go: (vp) => {
      void flow.setViewport(vp);
      saveView(vp, true);
    },
    select: (ids) => hostRef.current?.select(ids),
    done: (found) => {
      if (location.hash.includes("focus=")) history.replaceState(null, "", withoutFocus(location.hash));
      if (!found) setNotice({ text: m.canvas.notOnCanvas, error: true });
    },
  });

  const selectThread = (id: string) => {
    setWantedThread(id);
    const vp = liveView.view;
    writeThreadView(viewInput(projectId, vp, id, snap?.view ?? null)).then(refresh, fail);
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
  const measureTimer = useRef<number | undefined>(undefined);
  const applyMeasures = useCallback(() => {
    // Applied, they remake every card: not while the view moves or cards
    // are still coming in.
    if (liveView.isMoving() || admittedNow.current) {
      window.clearTimeout(measureTimer.current);
      measureTimer.current = window.setTimeout(applyMeasures, MEASURE_DELAY);
      return;
    }
    const kept = measures.current;
    measures.current = [];
    if (kept.length) startTransition(() => setNodes((ns) => applyNodeChanges(kept, ns) as FlowNode[]));
  }, [liveView]);
  useEffect(() => () => window.clearTimeout(measureTimer.current), []);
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
    // A card's first measure changes nothing drawn (the flow view holds it
    // already) and applying it remakes every card of the canvas: cards
    // mounted in batches would pay that for every batch. The measures wait
    // until the mounting pauses, or for the next change.
    if (kept.every(isMeasure)) {
      measures.current.push(...kept);
      window.clearTimeout(measureTimer.current);
      measureTimer.current = window.setTimeout(applyMeasures, MEASURE_DELAY);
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
  }, [dragLayer, liveView, store, applyMeasures]);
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
  const onPress = useCallback(
    (e: React.PointerEvent) => {
      // A pan reads nothing of the store's view, which is told once the view
      // rests: a stroke begun right after another would first render the
      // whole screen and mount the cards the last one reached.
      if (!pansFrom(e, tool === "hand" || spaceHeld)) settle();
      catchUp();
      // Typing into a note after working elsewhere is a step of its own.
      editor.history.seal();
    },
    [settle, catchUp, editor, tool, spaceHeld],
  );

  const onDragStop = useLatest(
    (_: unknown, _node: Node | null, dragged: Node[]) => {
      dragging.current = false;
      if (!snap) return applyDropped();
      // Moved nodes are read back from their writes' answers; a moved group
      // (whose write answers no group) reads the whole canvas again.
      const answered: CanvasNode[] = [];
      const moves = dragged.map((d) => ({ id: d.id, x: d.position.x, y: d.position.y }));
      void editor
        .move(moves, (n) => answered.push(n))
        .then(({ ok, whole, moved }) => {
          // A press without a move (a click) wrote nothing.
          if (!ok || whole || moved === 0) return;
          if (answered.length === 0) return refresh();
          keepAnswered(qc, projectId, answered);
          // The nodes read back stand in for their drop's own changes.
          const read = new Set(answered.map((n) => n.id));
          dropped.current = dropped.current.filter((c) => !("id" in c && read.has(c.id)));
        })
        .finally(applyDropped);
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

  const onConnect = useLatest((c: Connection) => {
    void editor.connect(c.source, c.target).then((why) => why && setNotice({ text: why, error: true }));
  });

  // Found again only when the cards change, not on every render: the cards
  // near the view change as it moves, and a canvas has thousands.
  const selectedNodes = useMemo(() => nodes.filter((n) => n.selected && n.type !== "group-frame").map((n) => (n.data as NodeData).node), [nodes]);
  const selectedGroups = useMemo(() => nodes.filter((n) => n.selected && n.type === "group-frame").map((n) => (n.data as GroupData).group), [nodes]);
  const selectedEdges = useMemo(() => edges.filter((e) => e.selected), [edges]);
  selection.current = { nodes: selectedNodes.map((n) => n.id), edges: selectedEdges.map((e) => e.id), groups: selectedGroups.map((g) => g.id) };
  const selectOnly = (ids: string[]) => {
    const set = new Set(ids);
    selection.current = { nodes: ids, edges: [], groups: [] };
    setNodes((ns) => ns.map((n) => (!!n.selected === set.has(n.id) ? n : { ...n, selected: set.has(n.id) })));
    setEdges((es) => (es.some((e) => e.selected) ? es.map((e) => (e.selected ? { ...e, selected: false } : e)) : es));
  };
  hostRef.current = {
    snapshot: () => snap,
    selection: () => selection.current,
    select: (ids) => {
      pendingSelect.current = new Set(ids);
      selectOnly(ids);
    },
    focused: () => focused,
    ensureThread,
    centre: () => viewCentre(),
    reread: refresh,
    failed: fail,
    writes,
    notify: (text) => setNotice({ text, undo: () => void editor.undo().then(() => setNotice(null)) }),
    view: {
      zoomIn: () => void flow.zoomIn({ duration: 120 }),
      zoomOut: () => void flow.zoomOut({ duration: 120 }),
      actualSize: () => void flow.zoomTo(1, { duration: 120 }),
      fit: () => fitAll(),
    },
  };

  const removeSelection = () => void editor.remove();

  // Every card, whole, in what lies clear of the notices, buttons and panels.
  const fitted_ = (margin: number) => {
    const el = wrapper.current;
    const content = boundsOf(nodes.length ? nodes : toFlow(snap!, focused).nodes);
    if (!el || !content) return null;
    const r = el.getBoundingClientRect();
    if (r.width <= 0 || r.height <= 0) return null;
    const over = [...el.querySelectorAll(OVER_CANVAS), ...(screen.current?.querySelectorAll(".agent-panel") ?? [])].map((o) => o.getBoundingClientRect());
    return fitViewport(content, { w: r.width, h: r.height }, coveredInsets(r, over), 1, margin);
  };
  const fitAll = () => {
    const vp = fitted_(FIT_MARGIN);
    if (vp) void flow.setViewport(vp, { duration: 200 });
  };

  const topZ = () => editor.topZ();

  const addNote = (at?: { x: number; y: number }) => void editor.addNote(at);
  const addPrompt = (text: string, at?: { x: number; y: number }) => editor.addPrompt(text, at);

  const viewCentre = () => {
    const r = wrapper.current?.getBoundingClientRect();
    return toFlowPoint({ x: (r?.left ?? 0) + (r?.width ?? 800) / 2, y: (r?.top ?? 0) + (r?.height ?? 600) / 2 });
  };
  // Where a note-sized card would sit in the middle of the view.
  const centre = () => {
    const p = viewCentre();
    return { x: Math.round(p.x - 110), y: Math.round(p.y - 70) };
  };

  const groupSelection = () => void editor.group();
  const ungroup = (ids: string[]) => void editor.ungroup(ids);

  // Library assets dropped on the canvas become reference images where they
  // fall, side by side.
  const dropAssets = async (ids: string[], at?: { x: number; y: number }) => {
    if (!ids.length) return;
    const records = await readAssets(ids).catch((e) => (fail(e), [] as AssetRecord[]));
    await editor.addAssets(records, at);
  };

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
      void editor
        .editNote(nodeId, text, (e) => {
          saveDraft(keep);
          fail(e);
        })
        .then((ok) => {
          if (!ok || draft.unsaved_notes?.[nodeId] === undefined) return;
          const rest = { ...(draft.unsaved_notes ?? {}) };
          delete rest[nodeId];
          saveDraft({ ...draft, unsaved_notes: rest });
        });
    },
    [draft, saveDraft, fail, editor],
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
  const live = useRef({ saveNote, onRetry: props.onRetry, onCancel: props.onCancel, onRetrieve: props.onRetrieve });
  live.current = { saveNote, onRetry: props.onRetry, onCancel: props.onCancel, onRetrieve: props.onRetrieve };
  const actions: CanvasActions = useMemo(
    () => ({
      asset: (id) => (id ? assetMap.get(id) : undefined),
      job: (id) => (id ? props.jobs?.get(id) : undefined),
      saveNote: (id, text) => live.current.saveNote(id, text),
      resized: (id, r) => void editor.resize(id, r),
      renameGroup: (id) => setRenaming(id),
      resizedGroup: (id, r) => void editor.resizeGroup(id, r),
      retry: (id) => live.current.onRetry?.(id),
      cancel: (id) => live.current.onCancel?.(id),
      retrieve: (id) => live.current.onRetrieve?.(id),
    }),
    [assetMap, props.jobs, editor],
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
  // A press selects a card as its drag starts; a click that came without
  // one (from the keyboard or a script) selects it here.
  const onNodeClick = useLatest((e: React.MouseEvent, n: Node) => {
    if (n.selected) return;
    const multi = e.ctrlKey || e.metaKey;
    setNodes((ns) => ns.map((x) => (x.id === n.id ? { ...x, selected: true } : !multi && x.selected ? { ...x, selected: false } : x)));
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
        ...menuOf("pane"),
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
      // The menu works on what was clicked: a card outside the selection
      // becomes the selection.
      if (!selection.current.nodes.includes(node.id)) selectOnly([node.id]);
      items.push({
        label: node.positionLocked ? m.canvas.unlock : m.canvas.lock,
        action: () => void editor.setLayout(node.id, { positionLocked: !node.positionLocked }, node.positionLocked ? m.canvas.unlock : m.canvas.lock),
      });
      items.push({ label: m.canvas.bringFront, action: () => void editor.setLayout(node.id, { zIndex: topZ() }, m.canvas.bringFront) });
      if (snap) items.push(...groupMenu(snap, selection.current.nodes, { join: m.canvas.joinGroup, leave: m.canvas.leaveGroup, none: m.menu.none }, { join: (g, ids) => void editor.joinGroup(g, ids), leave: (ids) => void editor.leaveGroup(ids) }));
      items.push(...menuOf("node"));
    }
    setMenu({ x: e.clientX, y: e.clientY, items });
  });

  const keyActions: Action[] = useMemo(
    () =>
      canvasActions({
        help: () => setHelpOpen((o) => !o),
        tool: setTool,
        selectAll: () => setNodes((ns) => ns.map((n) => ({ ...n, selected: n.type !== "group-frame" }))),
        clear: () => {
          setNodes((ns) => ns.map((n) => (n.selected ? { ...n, selected: false } : n)));
          setEdges((es) => es.map((x) => (x.selected ? { ...x, selected: false } : x)));
        },
      }),
    [],
  );
  const menuOf = (where: "node" | "pane" | "edge"): MenuItem[] =>
    keyActions
      .filter((a) => a.menu?.includes(where))
      .map((a) => ({ label: a.label, hint: keyLabel(a.keys[0]), disabled: !a.enabled(editor), danger: a.id === "remove", action: () => void a.perform(editor) }));
  // A Ctrl+V is ours unless the page's paste brings a picture first.
  const pasteByKey = useRef(false);

  // A key of the canvas's own element, or of the page with nothing focused.
  const onKey = (e: KeyPress & { target: EventTarget | null; preventDefault(): void }) => {
    const t = e.target as HTMLElement;
    if (t.closest?.("input, textarea, select, [contenteditable=true]")) return;
    const action = actionFor(keyActions, e);
    if (!action) return;
    if (action.id === "paste") {
      // The system's paste comes as its own event right after this key;
      // only when it brings no picture are the copied cards pasted.
      pasteByKey.current = true;
      window.setTimeout(() => {
        if (!pasteByKey.current) return;
        pasteByKey.current = false;
        if (editor.canPaste()) void editor.paste();
      }, 0);
      return;
    }
    e.preventDefault();
    if (action.enabled(editor)) void action.perform(editor);
  };

  // With nothing focused (the canvas just opened), the keys are the canvas's.
  const onBodyKey = useLatest((e: KeyboardEvent) => {
    if (e.target !== document.body || e.defaultPrevented) return;
    onKey(e);
  });
  useEffect(() => {
    const f = (e: KeyboardEvent) => onBodyKey(e);
    window.addEventListener("keydown", f);
    return () => window.removeEventListener("keydown", f);
  }, [onBodyKey]);

  // A picture pasted from the system becomes an asset of the project and a
  // card in the middle of the view.
  const onPaste = useLatest((e: ClipboardEvent) => {
    const t = e.target as HTMLElement | null;
    if (t?.closest?.("input, textarea, [contenteditable=true]")) return;
    if (!wrapper.current?.contains(document.activeElement) && document.activeElement !== document.body) return;
    const file = [...(e.clipboardData?.files ?? [])].find((f) => f.type.startsWith("image/"));
    if (!file) return;
    pasteByKey.current = false;
    e.preventDefault();
    void pasteImage(file);
  });
  useEffect(() => {
    const f = (e: ClipboardEvent) => onPaste(e);
    document.addEventListener("paste", f);
    return () => document.removeEventListener("paste", f);
  }, [onPaste]);
  const pasteImage = async (file: File) => {
    const dataUrl = await new Promise<string>((resolve, reject) => {
      const r = new FileReader();
      r.onload = () => resolve(String(r.result));
      r.onerror = () => reject(r.error);
      r.readAsDataURL(file);
    });
    writes(1);
    try {
      const a = await importPasted(projectId, dataUrl, file.name || null);
      await editor.addAssets([a]);
    } catch (err) {
      fail(err);
    } finally {
      writes(-1);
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
    focus: focusCard,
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
                    items: [{ label: m.canvas.archiveThread, action: () => void run(() => archiveThread(t.id)) }],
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
                void run(() => createThread(projectId, id, m.canvas.threadTitle(threads.length + 1))).then(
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
                      action: () => void run(() => restoreThread(t.id)),
                    })),
                  })
                }
              >
                {m.canvas.archived(archived.length)}
              </button>
            )}
          </div>
          <div className="tools">
            <button className={libraryOpen ? "active" : ""} data-open-library title={m.canvas.library.hint} onClick={() => setLibraryOpen(!libraryOpen)}>{m.canvas.library.open}</button>
            <button className={tool === "select" ? "active" : ""} data-tool="select" title={m.canvas.actions.selectTool + " (V)"} onClick={() => setTool(tool === "select" ? "hand" : "select")}>{m.canvas.selectTool}</button>
            <button onClick={() => addNote()}>{m.canvas.addNote}</button>
            <button data-add-prompt onClick={() => setPrompting(centre())}>{m.canvas.addPrompt}</button>
            <button disabled={selectedNodes.length === 0} onClick={groupSelection} title="Ctrl+G">{m.canvas.group}</button>
            <button disabled={selectedGroups.length === 0} onClick={() => ungroup(selectedGroups.map((g) => g.id))} title="Ctrl+Shift+G">{m.canvas.ungroup}</button>
            <button disabled={selectedNodes.length + selectedEdges.length === 0} onClick={removeSelection} title="Delete">{m.canvas.remove}</button>
            <button onClick={() => fitAll()} title="Shift+1">{m.canvas.fit}</button>
            {hidden.length > 0 && (
              <button className={showHidden ? "active" : ""} onClick={() => setShowHidden(!showHidden)}>{m.canvas.hidden(hidden.length)}</button>
            )}
            <button className={workflowOpen ? "active" : ""} data-open-workflow onClick={() => setWorkflowOpen(!workflowOpen)}>{m.workflow.open}</button>
            {canvasTools().map(({ key, component: Tool }) => <Tool key={key} ctx={ctx} />)}
            {props.toolbar?.(ctx)}
          </div>
        </div>
        <div className="canvas-body">
          {libraryOpen && <LibraryPanel projectId={projectId} onPlace={(ids) => void dropAssets(ids)} onClose={() => setLibraryOpen(false)} />}
          {showHidden && (
            <aside className="hidden-list" aria-label={m.canvas.hiddenTitle}>
              <h3>{m.canvas.hiddenTitle}</h3>
              {hidden.map((n) => (
                <div key={n.id} className="hidden-item" data-hidden={n.id}>
                  <span>{describe(n, assetMap.get(n.assetId ?? ""))}</span>
                  <button onClick={() => void editor.restore(n.id)}>{m.canvas.restore}</button>
                </div>
              ))}
            </aside>
          )}
          <div className={"flow" + (spaceHeld ? " panning" : "")} ref={wrapper} tabIndex={0} onKeyDown={onKey} onPointerDownCapture={onPress} onMouseDownCapture={catchUp} onKeyDownCapture={catchUp} onDragOver={(e) => e.dataTransfer.types.includes(DRAG_TYPE) && e.preventDefault()} onDrop={onDrop}>
            <ReactFlow
              ref={attachFlow}
              viewport={view}
              onViewportChange={onViewportChange}
              nodes={mounted as FlowNode[]}
              edges={mountedEdges}
              nodeTypes={nodeTypes()}
              onNodesChange={onNodesChange}
              onEdgesChange={onEdgesChange}
              onNodeDragStart={onDragStart}
              onNodeDragStop={onDragStop}
              onConnect={onConnect}
              onMoveEnd={onMoveEnd}
              onPaneContextMenu={onPaneContextMenu}
              onNodeContextMenu={onNodeContextMenu}
              onNodeClick={onNodeClick}
              deleteKeyCode={null}
              // The card is held where it was pressed: a drag that starts
              // only past a threshold leaves it behind the pointer by the
              // first move, which quick input makes large.
              nodeDragThreshold={0}
              selectionKeyCode="Shift"
              selectionOnDrag={tool === "select"}
              panOnDrag={tool === "select" && !spaceHeld ? PAN_BUTTONS_SELECTING : true}
              multiSelectionKeyCode={["Control", "Meta"]}
              minZoom={floor}
              zoomOnScroll={wheel.zoomOnScroll}
              panOnScroll={wheel.panOnScroll}
              maxZoom={MAX_ZOOM}
              proOptions={{ hideAttribution: true }}
            >
              <Backdrop live={liveView} />
              <Overview live={liveView} />
              <Controls showInteractive={false} />
            </ReactFlow>
            {!snap.nodes.some((n) => n.hiddenAt == null) && <div className="canvas-empty">{m.canvas.empty}</div>}
            {/* Over the canvas, so that a notice never moves it. */}
            <div className="canvas-notices">
              {away.length > 0 && (
                <div className="canvas-notice" role="status" data-away={away.length}>
                  <span>{m.canvas.awayCards(away.length)}</span>
                  <button onClick={goAway}>{m.canvas.goThere}</button>
                  <button onClick={() => setAway([])} aria-label={m.canvas.close}>×</button>
                </div>
              )}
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
            </div>
          </div>
          {workflowOpen && <WorkflowPanel key={projectId} projectId={projectId} onClose={() => setWorkflowOpen(false)} />}
          {props.side?.(ctx)}
        </div>
        {menu && <ContextMenu x={menu.x} y={menu.y} items={menu.items} onClose={() => setMenu(null)} />}
        {helpOpen && <HelpSheet actions={keyActions} onClose={() => setHelpOpen(false)} />}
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
              void editor.renameGroup(renamingGroup.id, name);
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

export { promptPayload };
