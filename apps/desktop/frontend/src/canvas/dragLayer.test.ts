import { afterEach, describe, expect, it } from "vitest";
import { Position, getBezierPath, type Edge, type InternalNode, type NodeChange } from "@xyflow/react";
import { ConnectionMode, getEdgePosition } from "@xyflow/system";
import { DragLayer, LIFT_FROM, SHIFT_FROM, edgePathAt, type FlowState } from "./dragLayer";

type Side = { id?: string | null; position: Position; x: number; y: number };

// A node as the flow view's store holds it once measured: 240 × 140, its
// handles 6 px squares.
function internal(id: string, x: number, y: number, source: Side[] = [{ position: Position.Right, x: 237, y: 67 }], target: Side[] = [{ position: Position.Left, x: -3, y: 67 }], parentId?: string): InternalNode {
  const box = (type: "source" | "target") => (s: Side) => ({ id: s.id ?? null, type, nodeId: id, position: s.position, x: s.x, y: s.y, width: 6, height: 6 });
  return {
    id,
    parentId,
    position: { x, y },
    data: {},
    measured: { width: 240, height: 140 },
    internals: { positionAbsolute: { x, y }, z: 0, userNode: { id, position: { x, y }, data: {} }, handleBounds: { source: source.map(box("source")), target: target.map(box("target")) } },
  } as InternalNode;
}

const lookupOf = (...ns: InternalNode[]) => new Map(ns.map((n) => [n.id, n]));

// The curve the flow view itself draws for the edge.
function flowsOwn(e: Edge, lookup: Map<string, InternalNode>, mode = ConnectionMode.Strict): string {
  const p = getEdgePosition({ id: e.id, sourceNode: lookup.get(e.source)!, targetNode: lookup.get(e.target)!, sourceHandle: e.sourceHandle ?? null, targetHandle: e.targetHandle ?? null, connectionMode: mode });
  return getBezierPath({ ...p! })[0];
}

describe("an edge drawn during a drag", () => {
  const cases: { name: string; edge: Edge; a: InternalNode; b: InternalNode; loose?: boolean }[] = [
    { name: "right side to left side", edge: { id: "e", source: "a", target: "b" }, a: internal("a", 0, 0), b: internal("b", 400, 120) },
    {
      name: "named handles on the top and the bottom",
      edge: { id: "e", source: "a", target: "b", sourceHandle: "down", targetHandle: "up" },
      a: internal("a", 0, 0, [{ position: Position.Right, x: 237, y: 67 }, { id: "down", position: Position.Bottom, x: 117, y: 137 }]),
      b: internal("b", -80, 300, [], [{ position: Position.Left, x: -3, y: 67 }, { id: "up", position: Position.Top, x: 117, y: -3 }]),
    },
    { name: "to a source handle, connected loosely", edge: { id: "e", source: "a", target: "b", targetHandle: "s" }, a: internal("a", 0, 0), b: internal("b", 500, -60, [{ id: "s", position: Position.Right, x: 237, y: 67 }], []), loose: true },
  ];
  for (const c of cases)
    it(`is the flow view's own curve once the store has the move: ${c.name}`, () => {
      const moved = new Map([["b", { x: c.b.position.x + 35, y: c.b.position.y - 20 }]]);
      const after = internal("b", moved.get("b")!.x, moved.get("b")!.y, c.b.internals.handleBounds!.source as Side[], c.b.internals.handleBounds!.target as Side[]);
      const want = flowsOwn(c.edge, lookupOf(c.a, after), c.loose ? ConnectionMode.Loose : ConnectionMode.Strict);
      expect(edgePathAt(c.edge, lookupOf(c.a, c.b), moved, c.loose)).toBe(want);
    });

  it("is none for an end not measured yet", () => {
    const b = internal("b", 400, 0);
    b.internals.handleBounds = undefined;
    expect(edgePathAt({ id: "e", source: "a", target: "b" }, lookupOf(internal("a", 0, 0), b), new Map())).toBeNull();
  });
});

describe("a drag drawn without the store", () => {
  let root: HTMLElement;
  afterEach(() => root?.remove());

  // The flow view's elements of three cards and two edges.
  function page(): HTMLElement {
    root = document.createElement("div");
    root.innerHTML = `
      <div class="react-flow__node" data-id="a" style="transform: translate(0px,0px)"></div>
      <div class="react-flow__node" data-id="b" style="transform: translate(400px,0px)"></div>
      <div class="react-flow__node" data-id="c" style="transform: translate(800px,0px)"></div>
      <svg><g class="react-flow__edge" data-id="ab"><path d="M0,0" class="react-flow__edge-path"></path><path d="M0,0" class="react-flow__edge-interaction"></path></g></svg>
      <svg><g class="react-flow__edge" data-id="bc"><path d="M1,1" class="react-flow__edge-path"></path></g></svg>`;
    document.body.append(root);
    return root;
  }
  const flow = (nodes = [internal("a", 0, 0), internal("b", 400, 0), internal("c", 800, 0)]): FlowState => ({
    nodeLookup: lookupOf(...nodes),
    edges: [
      { id: "ab", source: "a", target: "b" },
      { id: "bc", source: "b", target: "c" },
    ],
  });
  const drag = (id: string, x: number, y: number, dragging = true): NodeChange => ({ type: "position", id, position: { x, y }, dragging });
  const d = (edge: string) => [...root.querySelectorAll(`[data-id="${edge}"] path`)].map((p) => p.getAttribute("d"));
  const at = (id: string) => root.querySelector<HTMLElement>(`.react-flow__node[data-id="${id}"]`)!.style.transform;

  it("moves the dragged card and only the edges at it", () => {
    const layer = new DragLayer();
    const f = flow();
    expect(layer.move([drag("a", 30, 50)], f, page())).toBe(true);
    expect(at("a")).toBe("translate(30px,50px)");
    expect(at("b")).toBe("translate(400px,0px)");
    const moved = new Map([["a", { x: 30, y: 50 }]]);
    expect(d("ab")).toEqual([edgePathAt(f.edges[0], f.nodeLookup, moved), edgePathAt(f.edges[0], f.nodeLookup, moved)]);
    expect(d("bc")).toEqual(["M1,1"]);
    expect([...layer.positions()]).toEqual([["a", { x: 30, y: 50 }]]);
  });

  it.each([
    ["a node inside another", [internal("a", 0, 0, undefined, undefined, "g")], drag("a", 5, 5)],
    ["a drop, not a move", undefined, drag("a", 5, 5, false)],
    ["a change that is no move", undefined, { type: "select", id: "a", selected: true } as NodeChange],
  ] as [string, InternalNode[] | undefined, NodeChange][])("leaves %s to the store", (_, nodes, change) => {
    const layer = new DragLayer();
    expect(layer.move([change], flow(nodes), page())).toBe(false);
    expect(layer.active).toBe(false);
    expect(at("a")).toBe("translate(0px,0px)");
  });

  it("puts back a card and an edge the store drew again mid-drag, with the handles last measured", () => {
    const layer = new DragLayer();
    layer.move([drag("b", 420, 10)], flow(), page());
    const want = d("bc")[0];
    // The store took the node anew (not measured yet) and the edge's
    // element was made again from where the store has the card.
    const fresh = internal("b", 400, 0);
    fresh.internals.handleBounds = undefined;
    const again = flow([internal("a", 0, 0), fresh, internal("c", 800, 0)]);
    root.querySelector<HTMLElement>('.react-flow__node[data-id="b"]')!.style.transform = "translate(400px,0px)";
    root.querySelector('[data-id="bc"]')!.innerHTML = '<path d="M9,9" class="react-flow__edge-path"></path>';
    layer.redraw(again, root);
    expect(at("b")).toBe("translate(420px,10px)");
    expect(d("bc")).toEqual([want]);
  });

  it("draws nothing once released", () => {
    const layer = new DragLayer();
    layer.move([drag("a", 30, 50)], flow(), page());
    layer.release();
    root.querySelector<HTMLElement>('.react-flow__node[data-id="a"]')!.style.transform = "translate(7px,7px)";
    layer.redraw(flow(), root);
    expect(layer.active).toBe(false);
    expect(at("a")).toBe("translate(7px,7px)");
  });
});

describe("cards dragged together", () => {
  let root: HTMLElement;
  afterEach(() => root?.remove());
  function page(): HTMLElement {
    root = document.createElement("div");
    root.innerHTML = `
      <div class="react-flow__node" data-id="a" style="transform: translate(0px,0px)"></div>
      <div class="react-flow__node" data-id="b" style="transform: translate(400px,0px)"></div>
      <div class="react-flow__node" data-id="c" style="transform: translate(800px,0px)"></div>
      <svg><g class="react-flow__edge" data-id="ab"><path d="M0,0" class="react-flow__edge-path"></path></g></svg>
      <svg><g class="react-flow__edge" data-id="bc"><path d="M1,1" class="react-flow__edge-path"></path></g></svg>`;
    document.body.append(root);
    return root;
  }
  // a and b among a selection large enough to be shifted whole.
  const others = Array.from({ length: SHIFT_FROM - 2 }, (_, i) => internal(`s${i}`, 0, 300 + i * 200));
  const nodes = [internal("a", 0, 0), internal("b", 400, 0), internal("c", 800, 0), ...others];
  const flow: FlowState = { nodeLookup: lookupOf(...nodes), edges: [{ id: "ab", source: "a", target: "b" }, { id: "bc", source: "b", target: "c" }] };
  const both = (dx: number, dy: number, apart = 0, rest = others): NodeChange[] => [
    { type: "position", id: "a", position: { x: dx + apart, y: dy }, dragging: true },
    { type: "position", id: "b", position: { x: 400 + dx, y: dy }, dragging: true },
    ...rest.map((n): NodeChange => ({ type: "position", id: n.id, position: { x: n.position.x + dx, y: n.position.y + dy }, dragging: true })),
  ];
  const svg = (edge: string) => root.querySelector(`[data-id="${edge}"]`)!.parentElement as unknown as SVGElement;
  const d = (edge: string) => root.querySelector(`[data-id="${edge}"] path`)!.getAttribute("d");

  it("shift the edge between them whole, and draw anew only the one to a card left in place", () => {
    const layer = new DragLayer();
    layer.move(both(30, 20), flow, page());
    expect(svg("ab").style.transform).toBe("translate(30px,20px)");
    expect(d("ab")).toBe("M0,0");
    expect(svg("bc").style.transform).toBe("");
    expect(d("bc")).toBe(edgePathAt(flow.edges[1], flow.nodeLookup, layer.positions()));
  });

  it("leave the shifted edge drawn where it lies once released", () => {
    const layer = new DragLayer();
    layer.move(both(30, 20), flow, page());
    const moved = new Map(layer.positions());
    layer.release();
    expect(svg("ab").style.transform).toBe("");
    expect(d("ab")).toBe(edgePathAt(flow.edges[0], flow.nodeLookup, moved));
  });

  it("draw the edge anew when only a few cards are dragged", () => {
    const layer = new DragLayer();
    layer.move(both(30, 20, 0, []), flow, page());
    expect(svg("ab").style.transform).toBe("");
    expect(d("ab")).toBe(edgePathAt(flow.edges[0], flow.nodeLookup, layer.positions()));
  });

  it("draw the edge anew once its ends move apart", () => {
    const layer = new DragLayer();
    layer.move(both(30, 20), flow, page());
    layer.move(both(40, 20, 15), flow, root);
    expect(svg("ab").style.transform).toBe("");
    expect(d("ab")).toBe(edgePathAt(flow.edges[0], flow.nodeLookup, layer.positions()));
  });
});

describe("a selection dragged zoomed out", () => {
  let root: HTMLElement;
  const real = HTMLCanvasElement.prototype.getContext;
  let painted: string[] = [];
  afterEach(() => {
    root?.remove();
    HTMLCanvasElement.prototype.getContext = real;
  });
  // A canvas context that notes what is painted.
  function paints() {
    painted = [];
    const ctx = new Proxy({}, { get: (_, k) => (k === "setLineDash" || k === "setTransform" ? () => {} : (...a: unknown[]) => void painted.push(`${String(k)}(${a.length})`)), set: () => true });
    HTMLCanvasElement.prototype.getContext = (() => ctx) as never;
    (globalThis as { Path2D?: unknown }).Path2D ??= class {};
  }

  // LIFT_FROM cards in a row joined in a chain, and one card left in place
  // with an edge from the first; zoomed out unless `near`.
  const count = LIFT_FROM;
  const ids = Array.from({ length: count }, (_, i) => `n${i}`);
  const nodes = [...ids.map((id, i) => internal(id, i * 300, 0)), internal("still", 0, 600)];
  const edges: Edge[] = [...ids.slice(1).map((id, i) => ({ id: `e${i}`, source: ids[i], target: id })), { id: "out", source: "still", target: "n0" }];
  const flow: FlowState = { nodeLookup: lookupOf(...nodes), edges };
  function page(near = false): HTMLElement {
    root = document.createElement("div");
    root.className = "react-flow" + (near ? "" : " small");
    const card = (n: InternalNode) => `<div class="react-flow__node" data-id="${n.id}" style="transform: translate(${n.position.x}px,${n.position.y}px)"><div class="cnode"></div></div>`;
    const edge = (e: Edge) => `<svg><g class="react-flow__edge" data-id="${e.id}"><path d="M0,0" class="react-flow__edge-path"></path></g></svg>`;
    root.innerHTML = `<div class="react-flow__viewport" style="transform: translate(0px,0px) scale(0.3)">${edges.map(edge).join("")}${nodes.map(card).join("")}</div>`;
    document.body.append(root);
    return root;
  }
  const by = (dx: number, dy: number, apart = 0): NodeChange[] =>
    ids.map((id, i) => ({ type: "position", id, position: { x: i * 300 + dx + (i === 1 ? apart : 0), y: dy }, dragging: true }));
  const lift = () => root.querySelector<HTMLCanvasElement>("canvas.drag-lift");
  const at = (id: string) => root.querySelector<HTMLElement>(`.react-flow__node[data-id="${id}"]`)!.style.transform;
  const hidden = () => [...root.querySelectorAll("[data-lifted]")].map((el) => (el as HTMLElement).dataset.id).sort();
  const d = (edge: string) => root.querySelector(`[data-id="${edge}"] path`)!.getAttribute("d");

  it("is painted once and moved as one canvas, the cards and the edges among them unseen meanwhile", () => {
    paints();
    const layer = new DragLayer();
    layer.move(by(30, 20), flow, page());
    // Painted once: a fill for each card, a curve for each edge among them.
    expect(painted.filter((c) => c.startsWith("fillRect")).length).toBe(count);
    expect(painted.filter((c) => c.startsWith("stroke(")).length).toBe(count - 1);
    const painting = painted.length;
    layer.move(by(60, 45), flow, root);
    expect(painted.length).toBe(painting);
    expect(lift()?.style.transform).toBe("translate(60px,45px)");
    expect(at("n3")).toBe("translate(900px,0px)");
    expect(hidden()).toEqual([...ids, ...edges.slice(0, -1).map((e) => e.id)].sort());
    // The edge to the card left in place is drawn anew.
    expect(d("out")).toBe(edgePathAt(edges[edges.length - 1], flow.nodeLookup, layer.positions()));
  });

  it("paints a card's visible connection points and resize dots where the page has them", () => {
    paints();
    const r = page();
    const box = (el: Element, left: number, top: number, size: number) =>
      ((el as HTMLElement).getBoundingClientRect = () => ({ left, top, width: size, height: size, right: left + size, bottom: top + size, x: left, y: top, toJSON: () => ({}) }) as DOMRect);
    const card = r.querySelector('[data-id="n0"] .cnode')!;
    card.innerHTML = `<div class="react-flow__handle" style="border-radius: 50%; border: 1px solid red"></div><div class="react-flow__resize-control handle"></div><div class="react-flow__handle" style="visibility: hidden"></div>`;
    box(card, 100, 100, 48);
    const [point, dot, unseen] = [...card.children];
    box(point, 97, 120, 3);
    box(dot, 145, 145, 3);
    box(unseen, 145, 120, 3);
    new DragLayer().move(by(30, 20), flow, r);
    // At zoom 0.3 the point's 3 px are 10 units, from 10 left of the card.
    expect(painted.filter((c) => c.startsWith("ellipse"))).toEqual(["ellipse(7)"]);
    expect(painted.filter((c) => c.startsWith("rect"))).toEqual(["rect(4)"]);
    expect(painted.filter((c) => c === "stroke(0)")).toHaveLength(1);
  });

  it("gives the cards back where they were dropped", () => {
    paints();
    const layer = new DragLayer();
    layer.move(by(30, 20), flow, page());
    const moved = new Map(layer.positions());
    layer.release();
    expect(lift()).toBeNull();
    expect(hidden()).toEqual([]);
    expect(at("n3")).toBe("translate(930px,20px)");
    expect(d("e0")).toBe(edgePathAt(edges[0], flow.nodeLookup, moved));
  });

  it("moves the cards one by one once they no longer move as one", () => {
    paints();
    const layer = new DragLayer();
    layer.move(by(30, 20), flow, page());
    layer.move(by(40, 20, 15), flow, root);
    expect(lift()).toBeNull();
    expect(hidden()).toEqual([]);
    expect(at("n1")).toBe("translate(355px,20px)");
    expect(at("n2")).toBe("translate(640px,20px)");
  });

  it.each([
    ["in a view near enough to read the cards", true, count],
    ["with fewer cards", false, count - 1],
  ])("is not used %s", (_, near, n) => {
    paints();
    const layer = new DragLayer();
    layer.move(by(30, 20).slice(0, n), flow, page(near));
    expect(lift()).toBeNull();
    expect(hidden()).toEqual([]);
    expect(at("n3")).toBe("translate(930px,20px)");
  });
});
