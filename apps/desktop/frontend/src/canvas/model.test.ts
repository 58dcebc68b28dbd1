import { describe, expect, it } from "vitest";
import {
  clampZoom,
  edgeKindFor,
  edgeThread,
  focusedThread,
  frameAround,
  keptEdits,
  layoutOf,
  parseDraft,
  toFlow,
  viewInput,
  viewportOf,
  withNodes,
  wouldCycle,
  type GroupData,
  type NodeData,
} from "./model";
import { canvasEdge as edge, canvasNode as node, canvasSnapshot as snapshot, canvasThread as thread, noteNode } from "./testing/snapshot";

describe("snapshot to flow", () => {
  const s = snapshot({
    threads: [thread("t1"), thread("t2"), thread("old", { archivedAt: 5 })],
    nodes: [
      node("ref", { kind: "asset", role: "reference", assetId: "a1", x: 10, y: 20, width: 240, height: 180, zIndex: 3 }),
      node("p1", { kind: "prompt", threadId: "t1", payloadJson: '{"schema_version":1,"text":"海边"}' }),
      node("p2", { kind: "prompt", threadId: "t2" }),
      node("gone", { hiddenAt: 9 }),
      node("archived", { kind: "prompt", threadId: "old" }),
      node("locked", { positionLocked: true }),
    ],
    groups: [{ id: "g", projectId: "p", name: "组", role: null, x: -5, y: -30, width: 300, height: 260, zIndex: 2, createdAt: 1, updatedAt: 1 }],
    groupItems: [
      { projectId: "p", groupId: "g", nodeId: "p1", ordinal: 1 },
      { projectId: "p", groupId: "g", nodeId: "ref", ordinal: 0 },
    ],
    edges: [edge("e1", "ref", "p1"), edge("e2", "ref", "p2", "t2"), edge("e3", "ref", "gone"), edge("e4", "ref", "archived", "old")],
  });
  const f = toFlow(s, "t1");
  const byId = new Map(f.nodes.map((n) => [n.id, n]));

  it("draws visible nodes outside archived threads, with the stored geometry and stacking", () => {
    expect([...byId.keys()].sort()).toEqual(["g", "locked", "p1", "p2", "ref"]);
    const ref = byId.get("ref")!;
    expect([ref.type, ref.position, ref.width, ref.height, ref.zIndex]).toEqual(["asset", { x: 10, y: 20 }, 240, 180, 3]);
  });

  it("puts group frames behind every node and lists their members in order", () => {
    const g = byId.get("g")!;
    expect(g.type).toBe("group-frame");
    expect(g.zIndex!).toBeLessThan(Math.min(...f.nodes.filter((n) => n.type !== "group-frame").map((n) => n.zIndex!)));
    expect((g.data as GroupData).memberIds).toEqual(["ref", "p1"]);
    expect((byId.get("p1")!.data as NodeData).groupId).toBe("g");
  });

  it.each([
    ["a node of the focused thread", "p1", false],
    ["a node of another thread", "p2", true],
    ["a node outside every thread", "ref", false],
  ])("fades %s only when it belongs elsewhere", (_, id, faded) => {
    expect((byId.get(id)!.data as NodeData).faded).toBe(faded);
  });

  it("keeps a locked node from being dragged", () => {
    expect(byId.get("locked")!.draggable).toBe(false);
    expect(byId.get("p1")!.draggable).toBe(true);
  });

  it("draws only the edges between drawn nodes of active threads", () => {
    expect(f.edges.map((e) => e.id).sort()).toEqual(["e1", "e2"]);
    expect(f.edges.find((e) => e.id === "e2")!.className).toContain("faded");
  });
});

describe("a node's write read back", () => {
  const s = snapshot({ threads: [thread("t1"), thread("t2")], nodes: [node("a", { threadId: "t1" }), node("b")], edges: [edge("e", "a", "b")] });

  it("takes the answered node in place of the stored one and leaves the rest as they were", () => {
    const moved = node("a", { threadId: "t1", x: 40, y: 50, updatedAt: 2 });
    const next = withNodes(s, [moved]);
    expect(next.nodes).toEqual([moved, s.nodes[1]]);
    expect(next.nodes[1]).toBe(s.nodes[1]);
    expect(next.edges).toBe(s.edges);
    expect(s.nodes[0].x).toBe(0);
  });

  it("invents no node the canvas does not hold", () => {
    expect(withNodes(s, [node("elsewhere")])).toBe(s);
  });

  it("hands the view the same objects for what did not change, and new ones for what did", () => {
    const before = toFlow(s, "t1");
    const after = toFlow(withNodes(s, [node("b", { x: 9 })]), "t1");
    expect(after.nodes.find((n) => n.id === "a")).toBe(before.nodes.find((n) => n.id === "a"));
    expect(after.edges[0]).toBe(before.edges[0]);
    expect(after.nodes.find((n) => n.id === "b")!.position).toEqual({ x: 9, y: 0 });
    // Another focus fades other threads' nodes and edges anew.
    const refocused = toFlow(s, "t2");
    expect((refocused.nodes.find((n) => n.id === "a")!.data as NodeData).faded).toBe(true);
    expect(refocused.edges[0].className).toContain("faded");
  });
});

describe("focused thread", () => {
  const s = snapshot({
    threads: [thread("a", { createdAt: 1 }), thread("b", { createdAt: 2 }), thread("x", { archivedAt: 3, createdAt: 3 })],
    view: { projectId: "p", panX: 0, panY: 0, zoom: 1, sourcePanelWidth: null, activeNodeId: null, focusedThreadId: "a", viewMode: "canvas", timelineScope: "focused", updatedAt: 1 },
  });
  it.each([
    ["the one the user chose", "b", "b"],
    ["the stored focus when nothing is chosen", null, "a"],
    ["the stored focus instead of an archived thread", "x", "a"],
  ])("is %s", (_, wanted, expected) => expect(focusedThread(s, wanted)).toBe(expected));
  it("is the newest active thread without a stored focus, and none without threads", () => {
    expect(focusedThread({ ...s, view: null }, null)).toBe("b");
    expect(focusedThread(snapshot(), null)).toBeNull();
  });
});

describe("view", () => {
  it("restores the stored pan and zoom, and stores what the view shows", () => {
    const stored = { projectId: "p", panX: -120, panY: 45, zoom: 0.6, sourcePanelWidth: 300, activeNodeId: null, focusedThreadId: "t", viewMode: "canvas" as const, timelineScope: "all" as const, updatedAt: 1 };
    expect(viewportOf(stored)).toEqual({ x: -120, y: 45, zoom: 0.6 });
    expect(viewportOf(null)).toBeNull();
    expect(viewInput("p", { x: 5, y: 6, zoom: 9 }, "t2", stored)).toEqual({
      projectId: "p", panX: 5, panY: 6, zoom: 2.4, sourcePanelWidth: 300, focusedThreadId: "t2", viewMode: "canvas", timelineScope: "all",
    });
  });
  it.each([
    ["below the range", 0.01, 0.1],
    ["above the range", 5, 2.4],
    ["inside the range", 1.3, 1.3],
    ["not a number", NaN, 1],
  ])("clamps a zoom %s", (_, z, want) => expect(clampZoom(z)).toBe(want));
});

describe("layout written back", () => {
  const stored = node("n", { x: 1, y: 2, width: 100, height: 80, zIndex: 7, positionLocked: true });
  it.each([
    ["a move", { position: { x: 50, y: -20 } }, { x: 50, y: -20, width: 100, height: 80 }],
    ["a resize", { position: { x: 0, y: 0 }, width: 300, height: 200 }, { x: 0, y: 0, width: 300, height: 200 }],
    ["a resize to nothing keeps the size", { width: 0, height: -3 }, { x: 1, y: 2, width: 100, height: 80 }],
  ])("after %s", (_, moved, want) => expect(layoutOf(stored, moved)).toEqual({ ...want, zIndex: 7, positionLocked: true }));
});

describe("connections", () => {
  const ref = node("ref", { kind: "asset", role: "reference" });
  const out = node("out", { kind: "asset", role: "output", threadId: "t1" });
  const prompt = node("pr", { kind: "prompt", threadId: "t2" });
  const agent = node("ag", { kind: "agent_group", threadId: "t1" });
  const inter = node("in", { kind: "asset", role: "intermediate", threadId: "t1" });
  const note = node("no");
  it.each([
    ["a reference into a prompt", ref, prompt, "input"],
    ["a prompt into a prompt", prompt, node("p2", { kind: "prompt" }), "input"],
    ["an output into a prompt", out, prompt, "continued"],
    ["a prompt to its output", prompt, out, "produced"],
    ["an agent to an intermediate image", agent, inter, "agent_step"],
    ["a reference into an agent", ref, agent, "input"],
    ["two reference images", ref, node("r2", { kind: "asset", role: "reference" }), null],
    ["a note to anything", note, prompt, null],
    ["a prompt to a reference image", prompt, ref, null],
    ["a node to itself", prompt, prompt, null],
  ])("%s", (_, from, to, kind) => expect(edgeKindFor(from, to)).toBe(kind));

  it("records the edge in the target's thread, else the source's, else the focused one", () => {
    expect(edgeThread(out, prompt, "f")).toBe("t2");
    expect(edgeThread(out, node("x", { kind: "prompt" }), "f")).toBe("t1");
    expect(edgeThread(ref, node("x", { kind: "prompt" }), "f")).toBe("f");
  });

  it("sees a loop before the back end refuses it", () => {
    const es = [edge("1", "a", "b"), edge("2", "b", "c")];
    expect(wouldCycle(es, "c", "a")).toBe(true);
    expect(wouldCycle(es, "a", "c")).toBe(false);
  });
});

describe("group frame", () => {
  it("encloses its members with room for the title", () => {
    const f = frameAround([
      { x: 0, y: 0, width: 100, height: 100 },
      { x: 200, y: 50, width: 50, height: 150 },
    ])!;
    expect(f.x).toBeLessThan(0);
    expect(f.y).toBeLessThan(0);
    expect(f.x + f.width).toBeGreaterThan(250);
    expect(f.y + f.height).toBeGreaterThan(200);
    expect(frameAround([])).toBeNull();
  });
});

describe("edits the back end refused", () => {
  const s = snapshot({ nodes: [noteNode("n1", "stored"), noteNode("n2", "")] });
  it("keeps a refused note text while the note says something else", () => {
    expect(keptEdits(s, { n1: "mine", n2: "" , gone: "lost node" })).toEqual({ n1: "mine" });
  });
  it("lets a kept text go once the note holds it", () => {
    expect(keptEdits(s, { n1: "stored" })).toEqual({});
  });
  it("reads the draft it keeps them in, dropping what it does not know", () => {
    expect(parseDraft('{"schema_version":1,"unsaved_notes":{"n1":"mine","bad":3},"composer":{"prompt":"p","ratio":"1:1"},"x":1}')).toEqual({
      schema_version: 1,
      unsaved_notes: { n1: "mine" },
      composer: { prompt: "p", ratio: "1:1" },
    });
    expect(parseDraft("not json")).toEqual({ schema_version: 1 });
  });
});
