// The view while it moves. Every pan or zoom step of the flow view would set
// its store's viewport, and on a large canvas each such step runs thousands
// of the store's listeners (every node, handle and edge) and repaints every
// card: several frames' worth of work for one wheel step. So the moving view
// is drawn here: the viewport element's transform is written directly, the
// backdrop (dots, and far out the whole canvas as plain boxes) and the
// overview map are painted on canvases, and the store is told the viewport
// once the view rests or before anything reads it (Canvas.tsx).
import type { Edge, Viewport } from "@xyflow/react";
import type { FlowNode } from "./model";
import { cullWindow, windowStale } from "./cull";

// Below this zoom a card is a few pixels wide: its picture and text cannot be
// read, so the backdrop paints the canvas as boxes and the cards themselves
// are not painted (canvas.css, ".far"). They stay in the page, unseen, to be
// clicked and dragged as before.
export const FAR_ZOOM = 0.25;
// A canvas of fewer cards than this is cheap to draw at any zoom: its cards
// stay cards.
export const FAR_MIN_CARDS = 300;
// Below this zoom a card's text is too small to read and its corners too
// small to see: cards are drawn plainly (canvas.css, ".small"), which the
// page paints in a fraction of the time.
export const SMALL_ZOOM = 0.45;

// The dots' spacing in flow units, and the closest they are drawn on the
// screen: packed tighter they are a grey haze, and cost a frame to fill.
export const DOT_GAP = 24;
const DOT_MIN_SPACING = 6;

export interface Box {
  x: number;
  y: number;
  w: number;
  h: number;
}

export const sameView = (a: Viewport, b: Viewport) => a.x === b.x && a.y === b.y && a.zoom === b.zoom;

export function boxOf(n: FlowNode): Box {
  return { x: n.position.x, y: n.position.y, w: n.measured?.width ?? n.width ?? 0, h: n.measured?.height ?? n.height ?? 0 };
}

// The part of the flow a pane of w × h shows at `vp`.
export function viewBox(vp: Viewport, w: number, h: number): Box {
  return { x: -vp.x / vp.zoom, y: -vp.y / vp.zoom, w: w / vp.zoom, h: h / vp.zoom };
}

export function union(a: Box, b: Box): Box {
  const x = Math.min(a.x, b.x);
  const y = Math.min(a.y, b.y);
  return { x, y, w: Math.max(a.x + a.w, b.x + b.w) - x, h: Math.max(a.y + a.h, b.y + b.h) - y };
}

export function boundsOf(nodes: readonly FlowNode[]): Box | null {
  let b: Box | null = null;
  for (const n of nodes) {
    const r = boxOf(n);
    b = b ? union(b, r) : r;
  }
  return b;
}

const contains = (outer: Box, inner: Box) =>
  inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.w <= outer.x + outer.w && inner.y + inner.h <= outer.y + outer.h;

const overlaps = (a: Box, b: Box) => a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;

const meets = (n: FlowNode, b: Box) => {
  const x = n.position.x, y = n.position.y;
  return x < b.x + b.w && y < b.y + b.h && x + (n.measured?.width ?? n.width ?? 0) > b.x && y + (n.measured?.height ?? n.height ?? 0) > b.y;
};

// The overview map: what it shows (the nodes and the view, centred with a
// margin) as `scale` flow units per pixel from the flow point `origin` at
// its top left corner.
export interface OverviewFrame {
  origin: { x: number; y: number };
  scale: number;
}

export function overviewFrame(content: Box | null, view: Box, w: number, h: number, margin = 6): OverviewFrame {
  const b = content ? union(content, view) : view;
  const scale = Math.max(b.w / Math.max(1, w - 2 * margin), b.h / Math.max(1, h - 2 * margin), 1e-6);
  return { scale, origin: { x: b.x - (w * scale - b.w) / 2, y: b.y - (h * scale - b.h) / 2 } };
}

// The viewport that centres the pane (w × h) on the flow point p, keeping
// the zoom.
export function centredOn(p: { x: number; y: number }, zoom: number, w: number, h: number): Viewport {
  return { x: w / 2 - p.x * zoom, y: h / 2 - p.y * zoom, zoom };
}

// The first dot on the screen at or after 0, and the spacing, along one axis.
export function dotAxis(offset: number, zoom: number): { first: number; step: number } | null {
  const step = DOT_GAP * zoom;
  if (!(step >= DOT_MIN_SPACING)) return null;
  const first = ((offset % step) + step) % step;
  return { first, step };
}

interface Style {
  fill: string;
  stroke: string;
}

// Colours are read from the cards the page has drawn, so the plain boxes are
// in the cards' own colours, in light and in dark.
class Palette {
  private kinds = new Map<string, Style>();
  private vars = new Map<string, string>();
  constructor(private root: HTMLElement) {}

  clear() {
    this.kinds.clear();
    this.vars.clear();
  }

  variable(name: string, fallback: string): string {
    let v = this.vars.get(name);
    if (v === undefined) {
      v = getComputedStyle(this.root).getPropertyValue(name).trim() || fallback;
      this.vars.set(name, v);
    }
    return v;
  }

  // The fill and border of a card of this node type.
  of(type: string): Style {
    let s = this.kinds.get(type);
    if (!s) {
      const el = this.root.querySelector<HTMLElement>(`.react-flow__node-${CSS.escape(type)} > *`);
      const cs = el ? getComputedStyle(el) : null;
      const fill = cs && cs.backgroundColor !== "rgba(0, 0, 0, 0)" ? cs.backgroundColor : this.variable("--surface", "#fff");
      s = { fill, stroke: cs?.borderTopColor || this.variable("--border", "#ccc") };
      // Only colours read off a drawn card are kept; a fallback is read again.
      if (el) this.kinds.set(type, s);
    }
    return s;
  }
}

// The cards to mount (cull.ts): those meeting a box of the flow, none (far
// out, or before the view is known), or all (a pane without a size).
export type MountWindow = Box | null | "all";

export class LiveView {
  // `farFrom`: the fewest cards drawn as boxes far out (FAR_MIN_CARDS on the
  // screen).
  constructor(private readonly farFrom = 0) {}
  view: Viewport = { x: 0, y: 0, zoom: 1 };
  // Told when the cards to mount change.
  onWindow: ((w: MountWindow) => void) | null = null;
  private win: MountWindow | undefined = undefined;
  // The ids of the cards in the page; null while every card is.
  private mounted: ReadonlySet<string> | null = null;
  private mountedFor: MountWindow | undefined = undefined;
  private root: HTMLElement | null = null;
  private viewport: HTMLElement | null = null;
  private backdrop: HTMLCanvasElement | null = null;
  private overview: HTMLCanvasElement | null = null;
  private palette: Palette | null = null;
  private nodes: readonly FlowNode[] = [];
  private byId = new Map<string, FlowNode>();
  private edges: readonly Edge[] = [];
  private bounds: Box | null = null;
  // The stacking order of the flow view, kept per change of the nodes:
  // frames behind, then the edges, then the cards by their order.
  private stacked: { frames: readonly FlowNode[]; cards: readonly FlowNode[] } = { frames: [], cards: [] };
  // The same, with the dragged cards where the drag has them.
  private frames: readonly FlowNode[] = [];
  private cards: readonly FlowNode[] = [];
  private dragged: ReadonlyMap<string, { x: number; y: number }> | null = null;
  private released = false;
  private frame = 0;
  private far: boolean | null = null;
  private small = false;
  private pane = { w: 0, h: 0 };
  private resize: ResizeObserver | null = null;
  private theme: MutationObserver | null = null;
  private scheme: MediaQueryList | null = null;
  private readonly recolour = () => this.refreshColours();
  private dotRow: HTMLCanvasElement | null = null;
  private boxed: HTMLElement[] = [];
  private overviewCache: { image: HTMLCanvasElement; frame: OverviewFrame; nodes: readonly FlowNode[]; w: number; h: number } | null = null;

  // The flow view's element (".react-flow").
  attach(root: HTMLElement | null) {
    if (root === this.root) return;
    this.stopWatching();
    this.root = root;
    this.viewport = root?.querySelector<HTMLElement>(".react-flow__viewport") ?? null;
    this.palette = root ? new Palette(root) : null;
    this.far = null;
    this.small = false;
    if (root) {
      this.resize = new ResizeObserver(() => this.measure());
      this.resize.observe(root);
      // The theme: the page's own setting, or the system's.
      this.theme = new MutationObserver(this.recolour);
      this.theme.observe(document.documentElement, { attributes: true, attributeFilter: ["data-theme"] });
      this.scheme = window.matchMedia?.("(prefers-color-scheme: dark)") ?? null;
      this.scheme?.addEventListener?.("change", this.recolour);
      root.addEventListener("pointermove", this.aim, { passive: true });
      root.addEventListener("pointerdown", this.press, { passive: true, capture: true });
      window.addEventListener("pointerup", this.unpress, { passive: true, capture: true });
      window.addEventListener("pointercancel", this.unpress, { passive: true, capture: true });
      this.measure();
      this.move(this.view);
    }
  }

  setBackdrop(c: HTMLCanvasElement | null) {
    this.backdrop = c;
    this.schedule();
  }

  setOverview(c: HTMLCanvasElement | null) {
    this.overview = c;
    this.schedule();
  }

  paneSize() {
    return this.pane;
  }

  // The view moved: drawn now, without the flow view's store. Out past the
  // far zoom every card gives way to a box at once. Coming back in, the
  // cards return once the view rests (rest()), and then only those in and
  // around the view, the rest as the view reaches them: two thousand cards
  // shown again in one frame take the best part of a second.
  move(vp: Viewport) {
    this.view = vp;
    this.setMoving(true);
    if (this.viewport) this.viewport.style.transform = `translate(${vp.x}px,${vp.y}px) scale(${vp.zoom})`;
    const far = this.farAt(vp.zoom);
    if (far || this.far === null) this.setFar(far);
    const small = vp.zoom < SMALL_ZOOM;
    if (small !== this.small && this.root) {
      this.small = small;
      this.root.classList.toggle("small", small);
    }
    this.cull(false);
    this.schedule();
  }

  // While the view moves its cards are not hit-tested (canvas.css,
  // ".moving"): each wheel step or move would look through them. A pointer
  // that moves without a button is heading for a card, and gets them back.
  private moving = false;
  // Whether the view moves, or a press on the canvas may be about to move
  // it or the cards: what can wait (mounting, measures) waits for both.
  isMoving() {
    return this.moving || this.pressed;
  }
  private pressed = false;
  private readonly press = () => void (this.pressed = true);
  private readonly unpress = () => void (this.pressed = false);
  private setMoving(on: boolean) {
    if (on === this.moving || !this.root) return;
    this.moving = on;
    this.root.classList.toggle("moving", on);
  }
  private readonly aim = (e: PointerEvent) => {
    if (e.buttons !== 0) return;
    // (A release outside the window is not always heard.)
    this.pressed = false;
    this.setMoving(false);
  };

  private farAt(zoom: number) {
    return zoom < FAR_ZOOM && this.nodes.length >= this.farFrom;
  }

  rest() {
    this.setMoving(false);
    this.setFar(this.farAt(this.view.zoom));
    this.cull(true);
  }

  // The cards in the page change once the view rests, never while it moves:
  // mounting cards takes the page tens of milliseconds for a handful and
  // hundreds far out, a stall in the middle of a pan or a zoom. Meanwhile
  // the backdrop paints the cards the view reaches as boxes.
  private cull(resting: boolean) {
    if (!this.onWindow || !this.root) return;
    const cur = this.win;
    if (!resting && cur !== undefined) return;
    let next: MountWindow;
    if (this.pane.w <= 0 || this.pane.h <= 0) next = "all";
    else if (this.farAt(this.view.zoom)) next = null;
    else {
      const v = viewBox(this.view, this.pane.w, this.pane.h);
      if (cur && cur !== "all" && !windowStale(cur, v, resting)) return;
      next = cullWindow(v);
    }
    if (next === cur) return;
    this.win = next;
    this.onWindow(next);
  }

  // The window as last told, for a screen that mounts before it moves.
  window(): MountWindow | undefined {
    return this.win;
  }

  private setFar(far: boolean) {
    if (!this.root || far === this.far) return;
    if (far) {
      // Far out every card is a box (canvas.css, ".far"), whatever was left
      // boxed the last time.
      for (const el of this.boxed) el.removeAttribute("data-boxed");
      this.boxed = [];
      // The boxes take the cards' far colours.
      this.palette?.clear();
    } else if (this.far) {
      // Coming back, the cards away from the view stay boxes for now.
      const near = this.nearView();
      for (const el of this.root.querySelectorAll<HTMLElement>(".react-flow__node")) {
        const n = this.byId.get(el.dataset.id ?? "");
        if (n && !overlaps(boxOf(n), near)) {
          el.setAttribute("data-boxed", "");
          this.boxed.push(el);
        }
      }
    }
    this.far = far;
    this.root.classList.toggle("far", far);
    this.schedule();
  }

  // Half a pane around the view.
  private nearView(): Box {
    const v = viewBox(this.view, this.pane.w, this.pane.h);
    return { x: v.x - v.w / 2, y: v.y - v.h / 2, w: v.w * 2, h: v.h * 2 };
  }

  // Cards left boxed come back as the view nears them.
  private unboxNear() {
    if (this.far || this.boxed.length === 0) return;
    const near = this.nearView();
    this.boxed = this.boxed.filter((el) => {
      const n = this.byId.get(el.dataset.id ?? "");
      if (n && !overlaps(boxOf(n), near) && el.isConnected) return true;
      el.removeAttribute("data-boxed");
      return false;
    });
  }

  // `mountedFor`: the window the cards in the page were chosen for.
  scene(nodes: readonly FlowNode[], edges: readonly Edge[], mounted?: readonly FlowNode[], mountedFor?: MountWindow) {
    this.mountedFor = mountedFor;
    const ids = !mounted || mounted === nodes ? null : new Set(mounted.map((n) => n.id));
    if (ids || this.mounted) {
      this.mounted = ids;
      this.schedule();
    }
    if (nodes !== this.nodes) {
      this.nodes = nodes;
      if (this.released) {
        this.dragged = null;
        this.released = false;
      }
      this.bounds = boundsOf(nodes);
      const order = [...nodes].sort((a, b) => (a.zIndex ?? 0) - (b.zIndex ?? 0));
      this.stacked = { frames: order.filter((n) => n.type === "group-frame"), cards: order.filter((n) => n.type !== "group-frame") };
      this.place();
    }
    this.edges = edges;
    this.schedule();
  }

  // Cards a drag moves (dragLayer.ts), drawn where the drag has them. The
  // overview map shows them where they were until the drop.
  drag(moved: ReadonlyMap<string, { x: number; y: number }>) {
    const fresh = moved !== this.dragged;
    this.dragged = moved;
    this.released = false;
    if (this.far) {
      this.place();
      this.schedule();
      return;
    }
    // Near, the dragged cards are in the page: only the edges the backdrop
    // draws from them need their places, not a copy of every card a move.
    for (const [id, p] of moved) {
      const n = this.byId.get(id);
      if (n) this.byId.set(id, { ...n, position: p });
    }
    // And the backdrop is painted again only if it draws such an edge: a
    // new backdrop is a new picture under the whole pane, which the page
    // then paints again whole, every card in view, on every move.
    if (fresh) this.dragDrawn = this.drawsEdgeOf(moved);
    if (this.dragDrawn) this.schedule();
  }
  private dragDrawn = true;

  // Whether the backdrop draws an edge from one of these cards: one whose
  // other end is not in the page.
  private drawsEdgeOf(ids: ReadonlyMap<string, unknown>): boolean {
    const inPage = this.mounted;
    if (!inPage) return false;
    return this.edges.some((e) => (ids.has(e.source) && !inPage.has(e.target)) || (ids.has(e.target) && !inPage.has(e.source)));
  }

  // The drag is over: its places hold until the nodes come again, then with
  // what the drop stored (or, refused, where they were).
  release() {
    if (this.dragged) this.released = true;
  }

  private place() {
    const moved = this.dragged;
    const at = (n: FlowNode) => {
      const p = moved?.get(n.id);
      return p ? { ...n, position: p } : n;
    };
    this.frames = moved ? this.stacked.frames.map(at) : this.stacked.frames;
    this.cards = moved ? this.stacked.cards.map(at) : this.stacked.cards;
    this.byId = new Map();
    for (const n of this.frames) this.byId.set(n.id, n);
    for (const n of this.cards) this.byId.set(n.id, n);
  }

  // Colours change with the theme; they are read again when it changes.
  private refreshColours() {
    this.palette?.clear();
    this.overviewCache = null;
    this.schedule();
  }

  // The flow point under a point of the overview map.
  overviewPoint(px: number, py: number): { x: number; y: number } {
    const f = this.overviewFrame();
    return { x: f.origin.x + px * f.scale, y: f.origin.y + py * f.scale };
  }

  dispose() {
    if (this.frame) cancelAnimationFrame(this.frame);
    this.frame = 0;
    this.stopWatching();
    this.root = null;
  }

  private stopWatching() {
    this.root?.removeEventListener("pointermove", this.aim);
    this.root?.removeEventListener("pointerdown", this.press, { capture: true });
    window.removeEventListener("pointerup", this.unpress, { capture: true });
    window.removeEventListener("pointercancel", this.unpress, { capture: true });
    this.moving = false;
    this.pressed = false;
    this.resize?.disconnect();
    this.theme?.disconnect();
    this.scheme?.removeEventListener?.("change", this.recolour);
    this.resize = null;
    this.theme = null;
    this.scheme = null;
  }

  private measure() {
    if (!this.root) return;
    const r = this.root.getBoundingClientRect();
    this.pane = { w: r.width, h: r.height };
    this.cull(true);
    this.schedule();
  }

  private schedule() {
    if (this.frame || typeof requestAnimationFrame !== "function") return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.unboxNear();
      this.paintBackdrop();
      this.paintOverview();
    });
  }

  private overviewFrame(): OverviewFrame {
    const c = this.overview;
    return overviewFrame(this.bounds, viewBox(this.view, this.pane.w, this.pane.h), c?.clientWidth ?? 200, c?.clientHeight ?? 150);
  }

  private paintBackdrop() {
    const c = this.backdrop;
    const pal = this.palette;
    if (!c || !pal) return;
    const ctx = fit(c, this.pane.w, this.pane.h);
    if (!ctx) return;
    const vp = this.view;
    const { w, h } = this.pane;
    const xs = dotAxis(vp.x, vp.zoom);
    const ys = dotAxis(vp.y, vp.zoom);
    if (xs && ys) this.paintDots(ctx, xs, ys, Math.max(1, vp.zoom), pal);
    // Near, only the cards not in the page are boxes here, and the edges
    // the flow view cannot draw for want of an end.
    const away = this.far ? null : this.mounted;
    if (!this.far && !away) return;
    const boxed = (id: string) => !away || !away.has(id);
    ctx.save();
    ctx.translate(vp.x, vp.y);
    ctx.scale(vp.zoom, vp.zoom);
    const seen = viewBox(vp, w, h);
    const px = 1 / vp.zoom;
    // Near, with the view inside the window of mounted cards, no card in
    // sight is a box: only the edges leaving the window are drawn, found
    // once per window, not among every edge of the canvas each frame.
    // (Once the window is the one the page holds the cards of: until the
    // page has them, the new window's cards are boxes here.)
    const inside = !this.far && this.win && this.win !== "all" && this.win === this.mountedFor && contains(this.win, seen);
    const frames = inside ? [] : this.frames;
    const cards = inside ? [] : this.cards;
    const edges = inside ? this.leaving(away) : this.dragged ? this.edges : this.spanning(seen);
    for (const n of frames) {
      const b = boxOf(n);
      if (!boxed(n.id) || !overlaps(b, seen)) continue;
      const s = pal.of("group-frame");
      ctx.fillStyle = s.fill;
      ctx.fillRect(b.x, b.y, b.w, b.h);
      ctx.strokeStyle = s.stroke;
      ctx.lineWidth = 2 * px;
      ctx.strokeRect(b.x, b.y, b.w, b.h);
    }
    ctx.lineWidth = px;
    ctx.strokeStyle = pal.variable("--xy-edge-stroke", "#b1b1b7");
    const faded: Edge[] = [];
    ctx.beginPath();
    for (const e of edges) {
      if (!boxed(e.source) && !boxed(e.target)) continue;
      if (e.className?.includes("faded")) faded.push(e);
      else this.edgePath(ctx, e, seen);
    }
    ctx.stroke();
    if (faded.length) {
      ctx.globalAlpha = 0.3;
      ctx.beginPath();
      for (const e of faded) this.edgePath(ctx, e, seen);
      ctx.stroke();
      ctx.globalAlpha = 1;
    }
    // Cards of one look in one path each: a fill and a stroke per look, not
    // per card. Within a look the order does not show.
    const accent = pal.variable("--accent", "#3b82f6");
    const looks = new Map<string, { s: Style; alpha: number; selected: boolean; boxes: Box[] }>();
    for (const n of cards) {
      // Every card of the canvas, each frame while the view is away from
      // the window: those out of sight are passed over without a box made.
      if (!meets(n, seen) || !boxed(n.id)) continue;
      const b = boxOf(n);
      const s = pal.of(n.type ?? "default");
      const alpha = (n.data as { faded?: boolean }).faded ? 0.45 : 1;
      const selected = !!n.selected;
      const key = `${s.fill}|${s.stroke}|${alpha}|${selected}`;
      let look = looks.get(key);
      if (!look) looks.set(key, (look = { s, alpha, selected, boxes: [] }));
      look.boxes.push(b);
    }
    for (const look of looks.values()) {
      ctx.globalAlpha = look.alpha;
      ctx.beginPath();
      for (const b of look.boxes) ctx.rect(b.x, b.y, b.w, b.h);
      ctx.fillStyle = look.s.fill;
      ctx.fill();
      ctx.strokeStyle = look.selected ? accent : look.s.stroke;
      ctx.lineWidth = (look.selected ? 2 : 1) * px;
      ctx.stroke();
    }
    ctx.globalAlpha = 1;
    ctx.restore();
  }

  // The edges with an end out of the page that cross the window, kept per
  // window and mounted set. The box around each edge's ends is kept per
  // scene: on a canvas of thousands, finding them anew for every new window
  // took most of a frame.
  private leavingCache: { win: Box; away: ReadonlySet<string> | null; edges: readonly Edge[]; list: Edge[] } | null = null;
  private spans: { nodes: readonly FlowNode[]; edges: readonly Edge[]; list: { e: Edge; x0: number; y0: number; x1: number; y1: number }[] } | null = null;
  private leaving(away: ReadonlySet<string> | null): readonly Edge[] {
    const win = this.win as Box;
    const c = this.leavingCache;
    if (c && c.win === win && c.away === away && c.edges === this.edges) return c.list;
    const list: Edge[] = [];
    const x1 = win.x + win.w, y1 = win.y + win.h;
    for (const s of this.spanList()) {
      if (!(s.x0 < x1 && win.x < s.x1 && s.y0 < y1 && win.y < s.y1)) continue;
      if (away && away.has(s.e.source) && away.has(s.e.target)) continue;
      list.push(s.e);
    }
    this.leavingCache = { win, away, edges: this.edges, list };
    return list;
  }

  // The edges whose ends' box meets a box of the flow.
  private spanning(b: Box): Edge[] {
    const list: Edge[] = [];
    const x1 = b.x + b.w, y1 = b.y + b.h;
    for (const s of this.spanList()) if (s.x0 < x1 && b.x < s.x1 && s.y0 < y1 && b.y < s.y1) list.push(s.e);
    return list;
  }

  private spanList() {
    if (!this.spans || this.spans.nodes !== this.nodes || this.spans.edges !== this.edges) {
      const spans = [];
      for (const e of this.edges) {
        const a = this.byId.get(e.source);
        const b = this.byId.get(e.target);
        if (!a || !b) continue;
        const u = union(boxOf(a), boxOf(b));
        spans.push({ e, x0: u.x, y0: u.y, x1: u.x + u.w, y1: u.y + u.h });
      }
      this.spans = { nodes: this.nodes, edges: this.edges, list: spans };
    }
    return this.spans.list;
  }

  // The dots of the backdrop: one row of them drawn once, then copied down
  // the pane; tens of thousands of dots one by one take longer than a frame.
  private paintDots(ctx: CanvasRenderingContext2D, xs: { first: number; step: number }, ys: { first: number; step: number }, size: number, pal: Palette) {
    const { w, h } = this.pane;
    const dpr = window.devicePixelRatio || 1;
    const row = (this.dotRow ??= document.createElement("canvas"));
    const rw = Math.max(1, Math.ceil(w * dpr));
    const rh = Math.max(1, Math.ceil(size * dpr) + 1);
    if (row.width !== rw || row.height !== rh) {
      row.width = rw;
      row.height = rh;
    }
    const r = row.getContext("2d");
    if (!r) return;
    r.setTransform(dpr, 0, 0, dpr, 0, 0);
    r.clearRect(0, 0, w, rh);
    r.fillStyle = pal.variable("--xy-background-pattern-dots-color-default", "#91919a");
    r.beginPath();
    for (let x = xs.first; x < w + size; x += xs.step) r.rect(x - size / 2, 0, size, size);
    r.fill();
    ctx.save();
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    for (let y = ys.first; y < h + size; y += ys.step) ctx.drawImage(row, 0, Math.round((y - size / 2) * dpr));
    ctx.restore();
  }

  // An edge as the flow view draws it: a curve from the source's right side
  // to the target's left.
  private edgePath(ctx: CanvasRenderingContext2D, e: Edge, seen: Box) {
    const s = this.byId.get(e.source);
    const t = this.byId.get(e.target);
    if (!s || !t) return;
    const a = boxOf(s);
    const b = boxOf(t);
    const x0 = a.x + a.w;
    const y0 = a.y + a.h / 2;
    const x1 = b.x;
    const y1 = b.y + b.h / 2;
    const span: Box = { x: Math.min(x0, x1), y: Math.min(y0, y1), w: Math.abs(x1 - x0) + 1, h: Math.abs(y1 - y0) + 1 };
    if (!overlaps(span, seen)) return;
    const bend = Math.max(Math.abs(x1 - x0) / 2, 25);
    ctx.moveTo(x0, y0);
    ctx.bezierCurveTo(x0 + bend, y0, x1 - bend, y1, x1, y1);
  }

  private overviewNodes(w: number, h: number): { image: HTMLCanvasElement; frame: OverviewFrame } | null {
    const b = this.bounds;
    const pal = this.palette;
    if (!b || !pal) return null;
    if (this.overviewCache && this.overviewCache.nodes === this.nodes && this.overviewCache.w === w && this.overviewCache.h === h) return this.overviewCache;
    const image = this.overviewCache?.image ?? document.createElement("canvas");
    const ctx = fit(image, w, h);
    if (!ctx) return null;
    const frame = overviewFrame(b, b, w, h);
    const k = 1 / frame.scale;
    ctx.fillStyle = pal.variable("--xy-minimap-node-background-color", pal.variable("--xy-minimap-node-background-color-default", "#e2e2e2"));
    ctx.beginPath();
    for (const n of this.nodes) {
      if (n.type === "group-frame") continue;
      const r = boxOf(n);
      ctx.rect((r.x - frame.origin.x) * k, (r.y - frame.origin.y) * k, Math.max(1, r.w * k), Math.max(1, r.h * k));
    }
    ctx.fill();
    this.overviewCache = { image, frame, nodes: this.nodes, w, h };
    return this.overviewCache;
  }

  private paintOverview() {
    const c = this.overview;
    const pal = this.palette;
    if (!c || !pal) return;
    const w = c.clientWidth;
    const h = c.clientHeight;
    const ctx = fit(c, w, h);
    if (!ctx) return;
    const f = this.overviewFrame();
    const k = 1 / f.scale;
    // The nodes are drawn once, framed on themselves, and the picture is
    // placed in the map's frame of the moment, which follows the view.
    const cache = this.overviewNodes(w, h);
    if (cache) {
      const dpr = window.devicePixelRatio || 1;
      const r = cache.frame.scale / f.scale;
      ctx.drawImage(cache.image, (cache.frame.origin.x - f.origin.x) * k, (cache.frame.origin.y - f.origin.y) * k, (cache.image.width / dpr) * r, (cache.image.height / dpr) * r);
    }
    // Outside the view, veiled.
    const v = viewBox(this.view, this.pane.w, this.pane.h);
    ctx.fillStyle = pal.variable("--xy-minimap-mask-background-color", pal.variable("--xy-minimap-mask-background-color-default", "rgba(240,240,240,0.6)"));
    ctx.beginPath();
    ctx.rect(0, 0, w, h);
    ctx.rect((v.x - f.origin.x) * k, (v.y - f.origin.y) * k, v.w * k, v.h * k);
    ctx.fill("evenodd");
  }
}

// The canvas's backing store at the screen's pixels, cleared, drawn in CSS
// pixels.
function fit(c: HTMLCanvasElement, w: number, h: number): CanvasRenderingContext2D | null {
  const dpr = window.devicePixelRatio || 1;
  const bw = Math.max(1, Math.round(w * dpr));
  const bh = Math.max(1, Math.round(h * dpr));
  if (c.width !== bw || c.height !== bh) {
    c.width = bw;
    c.height = bh;
  }
  const ctx = c.getContext("2d");
  if (!ctx) return null;
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  ctx.clearRect(0, 0, w, h);
  return ctx;
}
