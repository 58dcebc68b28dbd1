import { afterEach, describe, expect, it } from "vitest";
import { Position, getBezierPath, type Edge, type InternalNode, type NodeChange } from "@xyflow/react";
import { ConnectionMode, getEdgePosition } from "@xyflow/system";
import { DragLayer, LAYER_FROM, commonOffset, edgePathAt, type FlowState } from "./dragLayer";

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

describe("many cards dragged together", () => {
  let root: HTMLElement;
  afterEach(() => root?.remove());
  const n = LAYER_FROM + 2;
  const ids = Array.from({ length: n }, (_, i) => `n${i}`);
  // A row of cards, each joined to the next, and one more card "out" left
  // in place, joined to the last.
  function setup() {
    root = document.createElement("div");
    const cards = [...ids, "out"].map((id, i) => `<div class="react-flow__node" data-id="${id}" style="transform: translate(${i * 300}px,0px)"></div>`).join("");
    const edges = [...ids.slice(1), "out"].map((_, i) => `<svg><g class="react-flow__edge" data-id="e${i}"><path d="M0,0" class="react-flow__edge-path"></path></g></svg>`).join("");
    root.innerHTML = `<div class="react-flow__viewport"><div class="react-flow__nodes">${cards}</div><div class="react-flow__edges">${edges}</div></div>`;
    document.body.append(root);
    const nodes = [...ids, "out"].map((id, i) => internal(id, i * 300, 0));
    const all = [...ids, "out"];
    const flow: FlowState = { nodeLookup: lookupOf(...nodes), edges: all.slice(1).map((id, i) => ({ id: `e${i}`, source: all[i], target: id })) };
    return flow;
  }
  const changes = (dx: number, dy: number, apart = 0) =>
    ids.map((id, i): NodeChange => ({ type: "position", id, position: { x: i * 300 + dx + (i === 0 ? apart : 0), y: dy }, dragging: true }));
  const el = (id: string) => root.querySelector<HTMLElement>(`.react-flow__node[data-id="${id}"]`)!;
  const svg = (edge: string) => root.querySelector(`[data-id="${edge}"]`)!.parentElement!;
  const d = (edge: string) => root.querySelector(`[data-id="${edge}"] path`)!.getAttribute("d");
  const layerOf = () => root.querySelector<HTMLElement>(".react-flow__viewport")!;

  it("move by one offset on the layer, not card by card, and only the edge leaving them is drawn", () => {
    const flow = setup();
    const layer = new DragLayer();
    layer.move(changes(5, 5), flow, root);
    layer.move(changes(40, 25), flow, root);
    expect(layerOf().style.getPropertyValue("--drag-x")).toBe("40px");
    expect(layerOf().style.getPropertyValue("--drag-y")).toBe("25px");
    // The cards keep the store's own places; the offset moves them.
    expect(ids.every((id, i) => el(id).hasAttribute("data-dragged") && el(id).style.transform === `translate(${i * 300}px,0px)`)).toBe(true);
    expect(el("out").hasAttribute("data-dragged")).toBe(false);
    // Edges among them move with them; the one to the card left behind is drawn anew.
    expect(svg("e0").hasAttribute("data-dragged")).toBe(true);
    expect(d("e0")).toBe("M0,0");
    const last = `e${n - 1}`;
    expect(svg(last).hasAttribute("data-dragged")).toBe(false);
    expect(d(last)).toBe(edgePathAt(flow.edges[n - 1], flow.nodeLookup, layer.positions()));
  });

  it("leave the cards where the offset had them once released, the offset gone", () => {
    const flow = setup();
    const layer = new DragLayer();
    layer.move(changes(40, 25), flow, root);
    layer.release();
    expect(root.querySelectorAll("[data-dragged]")).toHaveLength(0);
    expect(layerOf().style.getPropertyValue("--drag-x")).toBe("");
    expect(ids.every((id, i) => el(id).style.transform === `translate(${i * 300 + 40}px,25px)`)).toBe(true);
    expect(d("e0")).toBe(edgePathAt(flow.edges[0], flow.nodeLookup, new Map([["n0", { x: 40, y: 25 }], ["n1", { x: 340, y: 25 }]])));
  });

  it("are placed each on its own once they move apart", () => {
    const flow = setup();
    const layer = new DragLayer();
    layer.move(changes(40, 25), flow, root);
    layer.move(changes(50, 30, 7), flow, root);
    expect(root.querySelectorAll("[data-dragged]")).toHaveLength(0);
    expect(el("n0").style.transform).toBe("translate(57px,30px)");
    expect(el("n1").style.transform).toBe("translate(350px,30px)");
  });
});

describe("the offset of a drag", () => {
  const start = new Map([["a", { x: 0, y: 0 }], ["b", { x: 100, y: 50 }]]);
  it.each([
    ["shared by every card", new Map([["a", { x: 10, y: 5 }], ["b", { x: 110, y: 55 }]]), { x: 10, y: 5 }],
    ["none once they differ", new Map([["a", { x: 10, y: 5 }], ["b", { x: 111, y: 55 }]]), null],
    ["none for a card whose start is unknown", new Map([["c", { x: 1, y: 1 }]]), null],
  ])("is %s", (_, moved, want) => expect(commonOffset(moved, start)).toEqual(want));
});
