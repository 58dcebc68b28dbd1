// A drag drawn without the flow view's store. Every move through the store
// runs the listener of every node, handle and edge of the canvas: on 2,000
// nodes that is 20–40 ms a move, so a drag ran at a few frames a second and
// its drop waited behind the last move. While cards are dragged, their
// elements' transforms and their edges' curves are written here, as the
// flow view itself writes them; the store takes the nodes' places once, from
// the drop's write (Canvas.tsx). A render of a card or an edge before then
// writes nothing over this: its props did not change.
import { getBezierPath, Position, type Edge, type InternalNode, type NodeChange } from "@xyflow/react";

export interface Point {
  x: number;
  y: number;
}

interface HandleBox {
  id?: string | null;
  x: number;
  y: number;
  width: number;
  height: number;
  position: Position;
}

type PositionChange = Extract<NodeChange, { type: "position" }>;

// Where an edge meets a node standing at `at`: the middle of its handle's
// outer side, the handle found as the flow view finds it (the one named, or
// the first).
export function handlePoint(handles: readonly HandleBox[] | null | undefined, handleId: string | null | undefined, at: Point): (Point & { position: Position }) | null {
  const h = handleId ? handles?.find((b) => b.id === handleId) : handles?.[0];
  if (!h) return null;
  const x = at.x + h.x;
  const y = at.y + h.y;
  switch (h.position) {
    case Position.Top:
      return { x: x + h.width / 2, y, position: h.position };
    case Position.Right:
      return { x: x + h.width, y: y + h.height / 2, position: h.position };
    case Position.Bottom:
      return { x: x + h.width / 2, y: y + h.height, position: h.position };
    default:
      return { x, y: y + h.height / 2, position: Position.Left };
  }
}

// The curve of an edge with the moved nodes where they were moved to, or
// null where an end cannot be placed (a node not measured yet).
export function edgePathAt(edge: Edge, lookup: ReadonlyMap<string, InternalNode>, moved: ReadonlyMap<string, Point>, loose = false): string | null {
  const s = lookup.get(edge.source);
  const t = lookup.get(edge.target);
  if (!s || !t) return null;
  const targets = t.internals.handleBounds?.target ?? [];
  const from = handlePoint(s.internals.handleBounds?.source, edge.sourceHandle, moved.get(s.id) ?? s.internals.positionAbsolute);
  const to = handlePoint(loose ? [...targets, ...(t.internals.handleBounds?.source ?? [])] : targets, edge.targetHandle, moved.get(t.id) ?? t.internals.positionAbsolute);
  if (!from || !to) return null;
  const [path] = getBezierPath({ sourceX: from.x, sourceY: from.y, sourcePosition: from.position, targetX: to.x, targetY: to.y, targetPosition: to.position });
  return path;
}

const TRANSLATE_END = /translate\(\s*(-?[\d.e+-]+)px\s*,\s*(-?[\d.e+-]+)px\s*\)\s*$/;

export interface FlowState {
  nodeLookup: ReadonlyMap<string, InternalNode>;
  edges: readonly Edge[];
  connectionMode?: string;
}

type Bounds = NonNullable<InternalNode["internals"]["handleBounds"]>;

// From this many cards dragged at once, the edges between them are shifted
// whole; fewer are cheap to draw anew.
export const SHIFT_FROM = 8;

// From this many cards dragged at once in a view zoomed out (cards drawn
// plainly, canvas.css ".small"), they are lifted: painted once on a canvas
// the drag moves by one transform, the cards and the edges among them hidden
// until the drop. Here a transform on each of two hundred cards costs the
// page some 40 ms a frame to restyle and repaint; one canvas moves in a few.
export const LIFT_FROM = 24;

// What a lifted selection is drawn with: the canvas, and the cards and edges
// it stands for.
interface Lift {
  canvas: HTMLCanvasElement;
  anchor: string;
  from: Point;
  nodes: Set<string>;
  edges: Set<Edge>;
}

export class DragLayer {
  private moved = new Map<string, Point>();
  private edgesOf: Map<string, Edge[]> | null = null;
  private touched = new Set<Edge>();
  // The nodes' handles as last measured: a node the store takes anew is
  // measured again a moment later, and its edges are drawn meanwhile.
  private handles = new Map<string, Bounds>();
  private elements = new Map<string, Element[]>();
  // The box around a selection dragged as one, and where it stood.
  private selection: { el: HTMLElement; head: string; x: number; y: number; anchor: string; from: Point } | null = null;
  private selectionSought = false;
  // Where the dragged cards stood, and the edges between two of them moved
  // whole (their element shifted, the curve unchanged): far cheaper for the
  // page than a new curve, with a selection of hundreds.
  private start = new Map<string, Point>();
  private shifted = new Map<Edge, Element>();
  private drawn = new Set<Edge>();
  private lastFlow: FlowState | null = null;
  // The lifted selection; false once a drag has decided against it.
  private lift: Lift | null | false = null;

  // Draws the moves of a drag; false where it cannot (a node inside
  // another, which the flow view places through its parent), and the store
  // must take them.
  move(changes: readonly NodeChange[], flow: FlowState, root: HTMLElement | null): boolean {
    if (!root) return false;
    const moves: PositionChange[] = [];
    for (const c of changes) {
      if (c.type !== "position" || !c.dragging || !c.position) return false;
      const n = flow.nodeLookup.get(c.id);
      if (!n || n.parentId) return false;
      moves.push(c);
    }
    if (this.edgesOf === null) {
      this.edgesOf = new Map();
      for (const e of flow.edges)
        for (const id of [e.source, e.target]) {
          const list = this.edgesOf.get(id);
          if (list) list.push(e);
          else this.edgesOf.set(id, [e]);
        }
    }
    for (const c of moves) {
      if (!this.start.has(c.id)) {
        const at = flow.nodeLookup.get(c.id)!.internals.positionAbsolute;
        this.start.set(c.id, { x: at.x, y: at.y });
      }
      this.moved.set(c.id, { x: c.position!.x, y: c.position!.y });
      for (const e of this.edgesOf.get(c.id) ?? []) this.touched.add(e);
    }
    // Looked for once a drag: the moves are the hot path.
    if (!this.selectionSought && moves[0]) {
      this.selectionSought = true;
      this.findSelection(moves[0].id, flow, root);
    }
    if (this.elements.size === 0 && this.moved.size >= SHIFT_FROM) this.index(root);
    if (this.lift === null && moves[0]) this.lift = this.lifted(moves[0].id, flow, root) ?? false;
    // Cards that no longer move as one (one held at an edge of the canvas)
    // go back to being moved one by one.
    if (this.lift && !this.together(this.lift)) this.drop(root);
    this.draw(flow, root);
    return true;
  }

  // After the store changed mid-drag: a card or an edge it rendered again,
  // or made anew, is put back where the drag has it.
  redraw(flow: FlowState, root: HTMLElement | null) {
    if (!root || !this.active) return;
    // Their elements may be new, drawn where the store has the cards.
    for (const svg of this.shifted.values()) (svg as SVGElement).style.transform = "";
    this.shifted.clear();
    this.elements.clear();
    if (this.lift) this.hide(this.lift, root);
    this.draw(flow, root);
  }

  // Where the dragged nodes are drawn, until the store has them.
  positions(): ReadonlyMap<string, Point> {
    return this.moved;
  }

  get active(): boolean {
    return this.moved.size > 0;
  }

  // The store has the drop's places (or is given them now).
  release() {
    this.drop(null);
    this.unshift();
    this.drawn.clear();
    this.start.clear();
    this.lastFlow = null;
    this.moved = new Map();
    this.edgesOf = null;
    this.touched.clear();
    this.handles.clear();
    this.elements.clear();
    this.selection = null;
    this.selectionSought = false;
    this.lift = null;
  }

  private draw(flow: FlowState, root: HTMLElement) {
    const lift = this.lift || null;
    if (lift) {
      const to = this.moved.get(lift.anchor)!;
      lift.canvas.style.transform = `translate(${to.x - lift.from.x}px,${to.y - lift.from.y}px)`;
    } else this.place(root);
    this.lastFlow = flow;
    const lookup = this.measured(flow.nodeLookup);
    const loose = flow.connectionMode === "loose";
    for (const e of this.touched) {
      if (lift?.edges.has(e)) continue;
      const by = this.sharedOffset(e);
      const svg = by && this.elementsOf("edge", e.id, root)[0]?.closest("svg");
      if (by && svg) {
        // Drawn anew before: back to its curve where the cards stood.
        if (!this.shifted.has(e) && this.drawn.has(e)) {
          const d0 = edgePathAt(e, lookup, this.start, loose);
          if (d0 !== null) for (const el of this.elementsOf("edge", e.id, root)) el.setAttribute("d", d0);
        }
        (svg as SVGElement).style.transform = `translate(${by.x}px,${by.y}px)`;
        this.shifted.set(e, svg);
        continue;
      }
      const was = this.shifted.get(e);
      if (was) {
        (was as SVGElement).style.transform = "";
        this.shifted.delete(e);
      }
      const d = edgePathAt(e, lookup, this.moved, loose);
      if (d === null) continue;
      this.drawn.add(e);
      for (const el of this.elementsOf("edge", e.id, root)) el.setAttribute("d", d);
    }
    const s = this.selection;
    const to = s && this.moved.get(s.anchor);
    if (s && to) s.el.style.transform = `${s.head}translate(${s.x + to.x - s.from.x}px,${s.y + to.y - s.from.y}px)`;
  }

  private place(root: HTMLElement) {
    for (const [id, p] of this.moved) for (const el of this.elementsOf("node", id, root)) (el as HTMLElement).style.transform = `translate(${p.x}px,${p.y}px)`;
  }

  // Whether every lifted card moved as the one held.
  private together(lift: Lift): boolean {
    const to = this.moved.get(lift.anchor);
    if (!to) return false;
    const dx = to.x - lift.from.x, dy = to.y - lift.from.y;
    for (const id of lift.nodes) {
      const p = this.moved.get(id), s = this.start.get(id);
      if (!p || !s || Math.abs(p.x - s.x - dx) > 0.01 || Math.abs(p.y - s.y - dy) > 0.01) return false;
    }
    return true;
  }

  // The cards and edges come back where the drag has them, the canvas goes.
  private drop(root: HTMLElement | null) {
    const lift = this.lift;
    if (!lift) return;
    this.lift = false;
    const flow = this.lastFlow;
    const lookup = flow ? this.measured(flow.nodeLookup) : null;
    for (const [id, p] of this.moved)
      for (const el of this.elementsOf("node", id, root ?? lift.canvas.ownerDocument)) {
        (el as HTMLElement).style.transform = `translate(${p.x}px,${p.y}px)`;
        el.removeAttribute("data-lifted");
      }
    for (const e of lift.edges) {
      const d = lookup && edgePathAt(e, lookup, this.moved, flow?.connectionMode === "loose");
      for (const path of this.elementsOf("edge", e.id, root ?? lift.canvas.ownerDocument)) {
        if (d) path.setAttribute("d", d);
        path.closest(".react-flow__edge")?.removeAttribute("data-lifted");
      }
    }
    lift.canvas.remove();
  }

  private hide(lift: Lift, root: ParentNode) {
    for (const id of lift.nodes) for (const el of this.elementsOf("node", id, root)) el.setAttribute("data-lifted", "");
    for (const e of lift.edges) for (const path of this.elementsOf("edge", e.id, root)) path.closest(".react-flow__edge")?.setAttribute("data-lifted", "");
  }

  // The dragged cards painted on a canvas, if they can be: enough of them,
  // zoomed out, each a plain card measured and not inside another.
  private lifted(anchor: string, flow: FlowState, root: HTMLElement): Lift | null {
    if (this.moved.size < LIFT_FROM) return null;
    const pane = root.classList.contains("react-flow") ? root : root.querySelector<HTMLElement>(".react-flow");
    const viewport = pane?.querySelector<HTMLElement>(".react-flow__viewport");
    if (!pane?.classList.contains("small") || !viewport) return null;
    const zoom = Number(/scale\((-?[\d.e+-]+)\)/.exec(viewport.style.transform)?.[1] ?? NaN);
    if (!(zoom > 0)) return null;
    const cards: { n: InternalNode; el: HTMLElement; w: number; h: number }[] = [];
    let box: { x0: number; y0: number; x1: number; y1: number } | null = null;
    for (const id of this.moved.keys()) {
      const n = flow.nodeLookup.get(id);
      const el = this.elementsOf("node", id, root)[0]?.firstElementChild as HTMLElement | null | undefined;
      const w = n?.measured?.width ?? 0, h = n?.measured?.height ?? 0;
      if (!n || !el?.classList.contains("cnode") || !(w > 0 && h > 0)) return null;
      const p = this.start.get(id)!;
      cards.push({ n, el, w, h });
      box = box ? { x0: Math.min(box.x0, p.x), y0: Math.min(box.y0, p.y), x1: Math.max(box.x1, p.x + w), y1: Math.max(box.y1, p.y + h) } : { x0: p.x, y0: p.y, x1: p.x + w, y1: p.y + h };
    }
    if (!box) return null;
    // A little room for the edges' curves and the cards' borders.
    const pad = 8;
    const x = box.x0 - pad, y = box.y0 - pad, w = box.x1 - box.x0 + 2 * pad, h = box.y1 - box.y0 + 2 * pad;
    const k = zoom * (window.devicePixelRatio || 1);
    if (w * k > 8192 || h * k > 8192) return null;
    const canvas = root.ownerDocument.createElement("canvas");
    canvas.width = Math.ceil(w * k);
    canvas.height = Math.ceil(h * k);
    const ctx = canvas.getContext("2d");
    if (!ctx) return null;
    ctx.setTransform(k, 0, 0, k, -x * k, -y * k);
    const edges = new Set<Edge>();
    const lookup = this.measured(flow.nodeLookup);
    const loose = flow.connectionMode === "loose";
    const styles = new Map<string, CSSStyleDeclaration>();
    // Read once per look: an element's own classes and style, and its
    // parent's classes (an edge's look is set on its group).
    const styleOf = (el: Element) => {
      const key = el.tagName + "|" + (el.getAttribute("class") ?? "") + "|" + (el.getAttribute("style") ?? "") + "|" + (el.parentElement?.getAttribute("class") ?? "");
      let cs = styles.get(key);
      if (!cs) styles.set(key, (cs = getComputedStyle(el)));
      return cs;
    };
    // The edges among them first, under the cards, as the flow view has them.
    for (const e of this.touched) {
      if (!this.moved.has(e.source) || !this.moved.has(e.target)) continue;
      const d = edgePathAt(e, lookup, this.start, loose);
      const path = this.elementsOf("edge", e.id, root)[0];
      if (d === null || !path) return null;
      const cs = styleOf(path);
      ctx.globalAlpha = Number(cs.opacity || 1) * Number(styleOf(path.closest(".react-flow__edge") ?? path).opacity || 1);
      ctx.strokeStyle = cs.stroke && cs.stroke !== "none" ? cs.stroke : "#b1b1b7";
      ctx.lineWidth = parseFloat(cs.strokeWidth) || 1;
      ctx.setLineDash(cs.strokeDasharray && cs.strokeDasharray !== "none" ? cs.strokeDasharray.split(/[ ,]+/).map(parseFloat).filter((v) => v >= 0) : []);
      ctx.stroke(new Path2D(d));
      edges.add(e);
    }
    ctx.setLineDash([]);
    cards.sort((a, b) => (a.n.internals.z ?? 0) - (b.n.internals.z ?? 0));
    for (const { n, el, w: cw, h: ch } of cards) {
      const p = this.start.get(n.id)!;
      const cs = styleOf(el);
      ctx.globalAlpha = Number(cs.opacity || 1);
      ctx.fillStyle = cs.backgroundColor;
      ctx.fillRect(p.x, p.y, cw, ch);
      const img = el.querySelector("img");
      if (img && img.complete && img.naturalWidth > 0 && img.offsetWidth > 0 && img.offsetHeight > 0) {
        // object-fit: contain, in the box the page laid out for it.
        const s = Math.min(img.offsetWidth / img.naturalWidth, img.offsetHeight / img.naturalHeight);
        const dw = img.naturalWidth * s, dh = img.naturalHeight * s;
        ctx.drawImage(img, p.x + img.offsetLeft + (img.offsetWidth - dw) / 2, p.y + img.offsetTop + (img.offsetHeight - dh) / 2, dw, dh);
      }
      const bw = parseFloat(cs.borderTopWidth) || 0;
      if (bw > 0) {
        ctx.strokeStyle = cs.borderTopColor;
        ctx.lineWidth = bw;
        ctx.strokeRect(p.x + bw / 2, p.y + bw / 2, cw - bw, ch - bw);
      }
      // Its connection points and resize dots, as a selected card shows them:
      // where the page laid them out, in their own looks.
      let at: DOMRect | null = null;
      for (const dot of el.querySelectorAll<HTMLElement>(".react-flow__handle, .react-flow__resize-control.handle")) {
        const ds = styleOf(dot);
        if (ds.visibility === "hidden" || ds.display === "none") continue;
        const r = dot.getBoundingClientRect();
        if (!(r.width > 0 && r.height > 0)) continue;
        at ??= el.getBoundingClientRect();
        const dx = p.x + (r.left - at.left) / zoom, dy = p.y + (r.top - at.top) / zoom, dw = r.width / zoom, dh = r.height / zoom;
        ctx.globalAlpha = Number(ds.opacity || 1);
        ctx.beginPath();
        if (parseFloat(ds.borderTopLeftRadius) > 0) ctx.ellipse(dx + dw / 2, dy + dh / 2, dw / 2, dh / 2, 0, 0, 2 * Math.PI);
        else ctx.rect(dx, dy, dw, dh);
        ctx.fillStyle = ds.backgroundColor;
        ctx.fill();
        const dbw = parseFloat(ds.borderTopWidth) || 0;
        if (dbw > 0) {
          ctx.strokeStyle = ds.borderTopColor;
          ctx.lineWidth = dbw;
          ctx.stroke();
        }
      }
    }
    canvas.className = "drag-lift";
    canvas.style.cssText = `left:${x}px;top:${y}px;width:${w}px;height:${h}px`;
    viewport.append(canvas);
    const lift: Lift = { canvas, anchor, from: { ...this.start.get(anchor)! }, nodes: new Set(this.moved.keys()), edges };
    this.hide(lift, root);
    return lift;
  }

  // The flow view's card and edge elements, found in one pass each rather
  // than one search of the page per card.
  private index(root: ParentNode) {
    const add = (key: string, el: Element) => {
      const list = this.elements.get(key);
      if (!list) this.elements.set(key, [el]);
      else if (!list.includes(el)) list.push(el);
    };
    for (const el of root.querySelectorAll<HTMLElement>(".react-flow__node[data-id]")) add("node:" + el.dataset.id, el);
    for (const g of root.querySelectorAll<HTMLElement>(".react-flow__edge[data-id]")) for (const path of g.querySelectorAll("path")) add("edge:" + g.dataset.id, path);
  }

  // The move both ends of an edge share, if they do.
  private sharedOffset(e: Edge): Point | null {
    if (this.moved.size < SHIFT_FROM) return null;
    const a = this.moved.get(e.source), b = this.moved.get(e.target);
    const sa = this.start.get(e.source), sb = this.start.get(e.target);
    if (!a || !b || !sa || !sb) return null;
    const d = { x: a.x - sa.x, y: a.y - sa.y };
    return Math.abs(d.x - (b.x - sb.x)) < 0.01 && Math.abs(d.y - (b.y - sb.y)) < 0.01 ? d : null;
  }

  // The shifted edges get their curves where they now lie, unshifted.
  private unshift() {
    const flow = this.lastFlow;
    const lookup = flow ? this.measured(flow.nodeLookup) : null;
    for (const [e, svg] of this.shifted) {
      const d = lookup && edgePathAt(e, lookup, this.moved, flow?.connectionMode === "loose");
      if (d !== null && d !== undefined) for (const p of svg.querySelectorAll(`[data-id="${CSS.escape(e.id)}"] path`)) p.setAttribute("d", d);
      (svg as SVGElement).style.transform = "";
    }
    this.shifted.clear();
  }

  // The ends of the touched edges, with their handles as last measured.
  private measured(lookup: ReadonlyMap<string, InternalNode>): ReadonlyMap<string, InternalNode> {
    const out = new Map<string, InternalNode>();
    for (const e of this.touched)
      for (const id of [e.source, e.target]) {
        const n = lookup.get(id);
        if (!n || out.has(id)) continue;
        const hb = n.internals.handleBounds;
        if (hb) this.handles.set(id, hb);
        const kept = this.handles.get(id);
        out.set(id, hb || !kept ? n : { ...n, internals: { ...n.internals, handleBounds: kept } });
      }
    return out;
  }

  // The elements of a node, or the paths of an edge.
  private elementsOf(kind: "node" | "edge", id: string, root: ParentNode): Element[] {
    const key = kind + ":" + id;
    let els = this.elements.get(key);
    if (!els) {
      const sel = `.react-flow__${kind}[data-id="${CSS.escape(id)}"]`;
      els = kind === "node" ? [...root.querySelectorAll(sel)] : [...root.querySelectorAll(`${sel} path`)];
      this.elements.set(key, els);
    }
    return els;
  }

  // The frame of a selection dragged as one moves by its first node's move.
  private findSelection(anchor: string, flow: FlowState, root: HTMLElement) {
    const el = root.querySelector<HTMLElement>(".react-flow__nodesselection");
    const m = el ? TRANSLATE_END.exec(el.style.transform) : null;
    const from = flow.nodeLookup.get(anchor)?.internals.positionAbsolute;
    if (!el || !m || !from) return;
    this.selection = { el, head: el.style.transform.slice(0, m.index), x: Number(m[1]), y: Number(m[2]), anchor, from: { ...from } };
  }
}
