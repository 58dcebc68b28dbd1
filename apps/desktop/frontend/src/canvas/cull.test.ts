import { describe, expect, it } from "vitest";
import type { Edge } from "@xyflow/react";
import { CULL_MARGIN, admit, admitted, culled, cullWindow, edgesAmong, windowStale } from "./cull";
import type { FlowNode } from "./model";

const node = (id: string, x: number, y: number, more: Partial<FlowNode> = {}): FlowNode => ({ id, position: { x, y }, width: 100, height: 80, data: {}, ...more }) as FlowNode;

describe("the window of mounted cards", () => {
  const view = { x: 0, y: 0, w: 1000, h: 600 };
  const win = cullWindow(view);

  it("reaches past every side of the view by its margin", () => {
    expect(win).toEqual({ x: -1000 * CULL_MARGIN, y: -600 * CULL_MARGIN, w: 1000 * (1 + 2 * CULL_MARGIN), h: 600 * (1 + 2 * CULL_MARGIN) });
    // A small multiple of the view, well under three times it.
    expect((win.w * win.h) / (view.w * view.h)).toBeLessThan(3);
  });

  it.each([
    ["a view inside it, moving or resting", { x: 100, y: 50, w: 1000, h: 600 }, false, false],
    ["a view leaving it", { x: 400, y: 0, w: 1000, h: 600 }, false, true],
    ["a view zoomed far in, while it moves", { x: 400, y: 200, w: 100, h: 60 }, false, false],
    ["a view zoomed far in, once it rests", { x: 400, y: 200, w: 100, h: 60 }, true, true],
  ])("is stale for %s: %s", (_, v, resting, want) => expect(windowStale(win, v, resting)).toBe(want));

  it("is stale before there is one", () => expect(windowStale(null, view, false)).toBe(true));
});

describe("the cards mounted", () => {
  const nodes = [node("in", 10, 10), node("edge", 1150, 10), node("out", 5000, 0), node("picked", 9000, 9000, { selected: true })];
  const win = cullWindow({ x: 0, y: 0, w: 1000, h: 600 });
  const ids = (ns: readonly FlowNode[]) => ns.map((n) => n.id);

  it.each([
    ["meet the window, with whatever is selected", win, ["in", "edge", "picked"]],
    ["are only the selected without a window", null, ["picked"]],
    ["are all where the pane has no size", "all" as const, ["in", "edge", "out", "picked"]],
  ])("%s", (_, w, want) => expect(ids(culled(nodes, w))).toEqual(want));

  it("are the same list when none is left out", () => {
    const near = [node("a", 0, 0), node("b", 200, 0)];
    expect(culled(near, win)).toBe(near);
  });

  it("take only the edges with both ends in the page", () => {
    const edges: Edge[] = [
      { id: "both", source: "in", target: "edge" },
      { id: "half", source: "in", target: "out" },
    ];
    const mounted = culled(nodes, win);
    expect(edgesAmong(edges, mounted, nodes).map((e) => e.id)).toEqual(["both"]);
    expect(edgesAmong(edges, nodes, nodes)).toBe(edges);
  });
});

describe("cards new to the page", () => {
  // A row of cards 100 apart; their centres at x + 50, y 40.
  const row = Array.from({ length: 10 }, (_, i) => node(`c${i}`, i * 100, 0));
  const ids = (s: ReadonlySet<string> | null) => (s ? [...s].sort() : null);

  it("come nearest the centre first, after those the page holds and the selected", () => {
    const target = row.map((n) => (n.id === "c9" ? { ...n, selected: true } : n));
    // The centre over c5: c5 first, then c4 and c6 (the tie either way).
    const next = admit(target, new Set(["c0"]), { x: 550, y: 40 }, 3);
    expect(ids(next)).toHaveLength(5);
    expect(ids(next)).toEqual(expect.arrayContaining(["c0", "c9", "c5"]));
    expect([...next!].filter((id) => id === "c4" || id === "c6")).toHaveLength(2);
    expect(admitted(target, next).map((n) => n.id)).toEqual(["c0", "c4", "c5", "c6", "c9"]);
  });

  it("reach the whole window in batches, each farther out than the one before", () => {
    const centre = { x: 0, y: 40 };
    let have: ReadonlySet<string> | null = new Set();
    const batches: string[][] = [];
    while (have) {
      const next: ReadonlySet<string> | null = admit(row, have, centre, 4);
      const prev: ReadonlySet<string> = have;
      batches.push(row.filter((n) => (next ? next.has(n.id) : true) && !prev.has(n.id)).map((n) => n.id));
      have = next;
    }
    expect(batches).toEqual([["c0", "c1", "c2", "c3"], ["c4", "c5", "c6", "c7"], ["c8", "c9"]]);
    // Once all are in, the page is handed the window's own list.
    expect(admitted(row, have)).toBe(row);
  });

  it("drop at once those no longer in the window", () => {
    const next = admit(row.slice(0, 3), new Set(["c0", "c8"]), { x: 0, y: 0 }, 1);
    expect(ids(next)).toEqual(["c0", "c1"]);
  });
});
