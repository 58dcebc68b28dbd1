import { beforeEach, describe, expect, it } from "vitest";
import { useHost } from "../../bridge";
import { m } from "../../messages";
import { FakeHost } from "../../bridge/fake";
import type { CanvasNode, CanvasSnapshot } from "../model";
import { actionFor, canvasActions, matches, type KeyPress } from "./actions";
import { clipboard } from "./clipboard";
import { Editor, PASTE_STEP, type Selection } from "./editor";
import { FakeCanvas, seen } from "./fakeCanvas";
import { canvasNode, canvasThread, emptyCanvas } from "../testing/snapshot";

let counter = 0;

const node = (id: string, kind: CanvasNode["kind"], x: number, y: number, extra: Partial<CanvasNode> = {}) =>
  canvasNode(id, { kind, x, y, payloadJson: JSON.stringify({ schema_version: 1, text: id }), ...extra });

// A reference picture drawn into a prompt, two notes in a frame, and a lone
// note: enough for removal to hide some cards and delete others.
function fixture(projectId = "p"): CanvasSnapshot {
  const s = emptyCanvas(projectId);
  const own = (n: CanvasNode) => ({ ...n, projectId });
  return {
    ...s,
    threads: [canvasThread(`${projectId}-t1`, { projectId, title: "创作线 1" })],
    nodes: [
      own(node("ref", "asset", 0, 0, { assetId: "a1", role: "reference", payloadJson: '{"schema_version":1,"snapshot":{"name":"a"}}' })),
      own(node("prompt", "prompt", 300, 0, { threadId: `${projectId}-t1` })),
      own(node("prompt2", "prompt", 600, 0, { threadId: `${projectId}-t1` })),
      own(node("n1", "note", 0, 300)),
      own(node("n2", "note", 300, 300)),
      own(node("lone", "note", 900, 900)),
    ],
    edges: [{ id: "e1", projectId, threadId: `${projectId}-t1`, fromNodeId: "ref", toNodeId: "prompt", kind: "input", ordinal: 0, createdAt: 1 }],
    groups: [{ id: "g1", projectId, name: "分组 1", role: null, x: -24, y: 248, width: 548, height: 176, zIndex: 0, createdAt: 1, updatedAt: 1 }],
    groupItems: [
      { projectId, groupId: "g1", nodeId: "n1", ordinal: 0 },
      { projectId, groupId: "g1", nodeId: "n2", ordinal: 1 },
    ],
  };
}

interface Rig {
  back: FakeCanvas;
  editor: Editor;
  sel: Selection;
  press(spec: string): Promise<void>;
  state(): ReturnType<typeof seen>;
}

function rig(back: FakeCanvas, projectId = "p"): Rig {
  const sel: Selection = { nodes: [], edges: [], groups: [] };
  const editor = new Editor({
    projectId,
    snapshot: () => back.get(projectId),
    selection: () => sel,
    select: (ids) => void ((sel.nodes = ids), (sel.edges = []), (sel.groups = [])),
    focused: () => back.get(projectId).threads[0]?.id ?? null,
    ensureThread: async () => back.get(projectId).threads[0]?.id ?? null,
    centre: () => ({ x: 2000, y: 2000 }),
    reread: () => {},
    failed: (e) => {
      throw e;
    },
  });
  const actions = canvasActions();
  return {
    back,
    editor,
    sel,
    state: () => seen(back.get(projectId)),
    async press(spec) {
      const action = actionFor(actions, keyOf(spec));
      if (!action) throw new Error(`no action for ${spec}`);
      if (!action.enabled(editor)) throw new Error(`${action.id} is not enabled`);
      await action.perform(editor);
    },
  };
}

// A key press as the page would report it, from a spec such as "Ctrl+Shift+Z".
function keyOf(spec: string): KeyPress {
  const parts = spec.split("+");
  const key = parts.at(-1)!;
  const letter = /^[a-z]$/i.test(key);
  return {
    key: letter ? (parts.includes("Shift") ? key.toUpperCase() : key.toLowerCase()) : key,
    code: letter ? `Key${key.toUpperCase()}` : /^[0-9]$/.test(key) ? `Digit${key}` : undefined,
    ctrlKey: parts.includes("Ctrl"),
    metaKey: false,
    shiftKey: parts.includes("Shift"),
    altKey: false,
  };
}

let host: FakeHost;
beforeEach(() => {
  host = new FakeHost();
  useHost(host);
  clipboard.set(null);
  counter++;
});

function fresh(): Rig {
  // Each test its own project, so that histories kept for the run stay apart.
  const id = `p${counter}`;
  return rig(new FakeCanvas(fixture(id)).serve(host), id);
}

describe("each edit, then Ctrl+Z, gives back the canvas as it was", () => {
  const cases: { name: string; select?: string[]; edges?: string[]; groups?: string[]; setup?(): Promise<unknown>; act(r: Rig): Promise<unknown> }[] = [
    { name: "moving two cards and a frame in one drag", act: (r) => r.editor.move([{ id: "ref", x: 50, y: 60 }, { id: "lone", x: 10, y: 10 }, { id: "g1", x: 0, y: 500 }]) },
    { name: "resizing a card", act: (r) => r.editor.resize("lone", { x: 900, y: 900, width: 400, height: 300 }) },
    { name: "Delete on a note in a frame (deleted, then made again in its frame)", select: ["n1"], act: (r) => r.press("Delete") },
    { name: "Delete on a prompt with an edge (hidden, then shown)", select: ["prompt"], act: (r) => r.press("Delete") },
    { name: "Delete on a selected edge and both its cards", select: ["ref", "prompt"], edges: ["e1"], act: (r) => r.press("Backspace") },
    { name: "Ctrl+X of a reference and its prompt", select: ["ref", "prompt"], act: (r) => r.press("Ctrl+X") },
    { name: "Ctrl+C, Ctrl+V of two cards and their edge", select: ["ref", "prompt"], act: async (r) => (await r.press("Ctrl+C"), await r.press("Ctrl+V")) },
    { name: "Ctrl+D of a card", select: ["lone"], act: (r) => r.press("Ctrl+D") },
    { name: "Ctrl+G of two cards", select: ["ref", "lone"], act: (r) => r.press("Ctrl+G") },
    { name: "Ctrl+Shift+G of a frame", groups: ["g1"], act: (r) => r.press("Ctrl+Shift+G") },
    { name: "connecting a reference to a second prompt", act: (r) => r.editor.connect("ref", "prompt2") },
    { name: "deleting an edge", act: (r) => r.editor.disconnect(["e1"]) },
    { name: "typing in a note, several saves in a row", act: async (r) => {
      await r.editor.editNote("lone", "a");
      await r.editor.editNote("lone", "ab");
      await r.editor.editNote("lone", "abc");
    } },
    { name: "adding a note", act: (r) => r.editor.addNote() },
    {
      name: "showing a hidden prompt again",
      setup: () => host.invoke("project_canvas_node_remove", { nodeId: "prompt2" }),
      act: (r) => r.editor.restore("prompt2"),
    },    { name: "dragging a card into a frame", act: (r) => r.editor.move([{ id: "lone", x: 100, y: 320 }]) },
    { name: "dragging a member out of its frame", act: (r) => r.editor.move([{ id: "n1", x: 0, y: 800 }]) },
    { name: "dragging a member into another group's frame", setup: secondGroup, act: (r) => r.editor.move([{ id: "n1", x: 1000, y: 1000 }]) },
    { name: "joining a group from the menu", act: (r) => r.editor.joinGroup("g1", ["lone", "ref"]) },
    { name: "leaving a group from the menu", act: (r) => r.editor.leaveGroup(["n2"]) },
  ];
  for (const c of cases)
    it(c.name, async () => {
      const r = fresh();
      await c.setup?.();
      const before = r.state();
      Object.assign(r.sel, { nodes: c.select ?? [], edges: c.edges ?? [], groups: c.groups ?? [] });
      await c.act(r);
      const after = r.state();
      expect(after).not.toEqual(before);
      await r.press("Ctrl+Z");
      expect(r.state()).toEqual(before);
      // And the edit comes back as it was made.
      await r.press("Ctrl+Shift+Z");
      expect(r.state()).toEqual(after);
      await r.press("Ctrl+Z");
      await r.press("Ctrl+Y");
      expect(r.state()).toEqual(after);
    });
});

// A second frame around the lone note, far from the first.
function secondGroup() {
  const projectId = `p${counter}`;
  return host.invoke("project_canvas_group_create", {
    value: { id: "g2", projectId, name: "分组 2", x: 800, y: 800, width: 600, height: 400, zIndex: 1 },
    nodeIds: ["lone"],
  });
}

describe("a card's group follows where it is dropped", () => {
  const cases: { name: string; setup?(): Promise<unknown>; act(r: Rig): Promise<unknown>; items: string[] }[] = [
    { name: "a card dropped into a frame is its last member", act: (r) => r.editor.move([{ id: "lone", x: 100, y: 320 }]), items: ["g1<lone#2", "g1<n1#0", "g1<n2#1"] },
    { name: "a member dragged out leaves, the others close ranks", act: (r) => r.editor.move([{ id: "n1", x: 0, y: 800 }]), items: ["g1<n2#0"] },
    { name: "a member moved inside its frame stays", act: (r) => r.editor.move([{ id: "n1", x: 20, y: 290 }]), items: ["g1<n1#0", "g1<n2#1"] },
    { name: "a card dragged from one frame into another changes group", setup: secondGroup, act: (r) => r.editor.move([{ id: "n1", x: 1000, y: 1000 }]), items: ["g1<n2#0", "g2<lone#0", "g2<n1#1"] },
    { name: "two members swapped between frames in one drag", setup: secondGroup, act: (r) => r.editor.move([{ id: "n1", x: 1000, y: 1000 }, { id: "lone", x: 100, y: 320 }]), items: ["g1<lone#1", "g1<n2#0", "g2<n1#0"] },
    { name: "a frame dragged with its member keeps it", act: (r) => r.editor.move([{ id: "g1", x: 976, y: 248 }, { id: "n1", x: 1000, y: 300 }]), items: ["g1<n1#0", "g1<n2#1"] },
    { name: "a card outside every frame stays out", act: (r) => r.editor.move([{ id: "lone", x: 1500, y: 1500 }]), items: ["g1<n1#0", "g1<n2#1"] },
    { name: "the menu puts cards of another group into this one", setup: secondGroup, act: (r) => r.editor.joinGroup("g2", ["n2", "ref"]), items: ["g1<n1#0", "g2<lone#0", "g2<n2#1", "g2<ref#2"] },
    { name: "the menu takes cards out of their groups", setup: secondGroup, act: (r) => r.editor.leaveGroup(["n1", "lone"]), items: ["g1<n2#0"] },
  ];
  for (const c of cases)
    it(c.name, async () => {
      const r = fresh();
      await c.setup?.();
      const before = r.state().items;
      await c.act(r);
      expect(r.state().items).toEqual([...c.items].sort());
      // Ctrl+Z gives the groups back their members as they were.
      if (r.editor.history.canUndo) await r.press("Ctrl+Z");
      expect(r.state().items).toEqual(before);
    });
});

describe("the history", () => {
  it("takes back gestures one by one, newest first", async () => {
    const r = fresh();
    const s0 = r.state();
    await r.editor.move([{ id: "lone", x: 1, y: 1 }]);
    const s1 = r.state();
    await r.editor.move([{ id: "lone", x: 2, y: 2 }]);
    await r.press("Ctrl+Z");
    expect(r.state()).toEqual(s1);
    await r.press("Ctrl+Z");
    expect(r.state()).toEqual(s0);
    expect(r.editor.history.canUndo).toBe(false);
  });

  it("drops what was undone once a new edit is made", async () => {
    const r = fresh();
    await r.editor.move([{ id: "lone", x: 1, y: 1 }]);
    await r.press("Ctrl+Z");
    expect(r.editor.history.canRedo).toBe(true);
    await r.editor.move([{ id: "lone", x: 5, y: 5 }]);
    expect(r.editor.history.canRedo).toBe(false);
  });

  it("is the same for a new editor of the same project, as after leaving the screen", async () => {
    const r = fresh();
    const s0 = r.state();
    await r.editor.move([{ id: "lone", x: 1, y: 1 }]);
    const again = rig(r.back, r.editor.host.projectId);
    await again.press("Ctrl+Z");
    expect(again.state()).toEqual(s0);
  });

  it("puts a note's old text back even before the canvas was read again after the first write", async () => {
    const r = fresh();
    // The screen's copy of the canvas lags behind the writes until it is read again.
    const id = r.editor.host.projectId;
    const stale = r.back.get(id);
    const lagging = new Editor({ ...r.editor.host, snapshot: () => stale });
    const text = () => JSON.parse(r.back.get(id).nodes.find((n) => n.id === "lone")!.payloadJson).text;
    await lagging.editNote("lone", "写错了");
    expect(text()).toBe("写错了");
    await lagging.editNote("lone", "lone");
    expect(text()).toBe("lone");
  });

  it("starts a new step for the same note once the person worked elsewhere", async () => {
    const r = fresh();
    await r.editor.editNote("lone", "first");
    const s1 = r.state();
    r.editor.history.seal();
    await r.editor.editNote("lone", "second");
    await r.press("Ctrl+Z");
    expect(r.state()).toEqual(s1);
  });

  it("waits for a move still being written before taking it back", async () => {
    const r = fresh();
    const s0 = r.state();
    let release = () => {};
    const gate = new Promise<void>((go) => (release = go));
    const served = r.back;
    host.on("project_canvas_node_update", async (a) => {
      await gate;
      host.on("project_canvas_node_update", (b) => served.serveOne("project_canvas_node_update", b));
      return served.serveOne("project_canvas_node_update", a);
    });
    const moving = r.editor.move([{ id: "lone", x: 1, y: 1 }]);
    const undoing = r.press("Ctrl+Z");
    release();
    await moving;
    await undoing;
    expect(r.state()).toEqual(s0);
  });

  it("passes over a step the canvas refuses, says why, and still undoes the rest and what came before", async () => {
    const r = fresh();
    const s0 = r.state();
    await r.editor.move([{ id: "lone", x: 1, y: 1 }]);
    await r.editor.move([{ id: "n1", x: 5, y: 5 }, { id: "prompt", x: 7, y: 7 }]);
    // The prompt is hidden since, so it cannot be moved back.
    await host.invoke("project_canvas_node_remove", { nodeId: "prompt" });
    await expect(r.press("Ctrl+Z")).rejects.toThrow("cannot be moved");
    expect(r.back.get(r.editor.host.projectId).nodes.find((n) => n.id === "n1")).toMatchObject({ x: 0, y: 300 });
    await r.press("Ctrl+Z");
    await host.invoke("project_canvas_node_restore", { projectId: r.editor.host.projectId, nodeId: "prompt" });
    expect(r.state()).toEqual({ ...s0, nodes: s0.nodes.map((n) => (n.id === "prompt" ? { ...n, x: 7, y: 7 } : n)) });
    expect(r.editor.history.canUndo).toBe(false);
  });
});

describe("a connection the canvas does not take", () => {
  const table = [
    { name: "a note into a prompt", from: "n1", to: "prompt", says: m.canvas.cannotConnect },
    { name: "a card into itself", from: "prompt", to: "prompt", says: m.canvas.cannotConnect },
    { name: "a prompt back into the picture drawn into it", from: "prompt", to: "ref", says: m.canvas.cannotConnect },
  ];
  for (const t of table)
    it(`${t.name} is refused with a reason and leaves nothing to undo`, async () => {
      const r = fresh();
      const before = r.state();
      expect(await r.editor.connect(t.from, t.to)).toBe(t.says);
      expect(r.state()).toEqual(before);
      expect(r.editor.history.canUndo).toBe(false);
    });
});

describe("paste", () => {
  it("makes new cards a step away, with the edge between them, and selects them", async () => {
    const r = fresh();
    Object.assign(r.sel, { nodes: ["ref", "prompt"] });
    await r.press("Ctrl+C");
    await r.press("Ctrl+V");
    const s = r.back.get(r.editor.host.projectId);
    const made = s.nodes.filter((n) => r.sel.nodes.includes(n.id));
    expect(made.map((n) => [n.kind, n.x, n.y])).toEqual([
      ["asset", PASTE_STEP, PASTE_STEP],
      ["prompt", 300 + PASTE_STEP, PASTE_STEP],
    ]);
    const [a, b] = made.map((n) => n.id);
    expect(s.edges.filter((e) => e.fromNodeId === a && e.toNodeId === b).map((e) => e.kind)).toEqual(["input"]);
    // A second paste lands a step further.
    await r.press("Ctrl+V");
    const again = r.back.get(r.editor.host.projectId).nodes.filter((n) => r.sel.nodes.includes(n.id));
    expect(again.map((n) => n.x)).toEqual([2 * PASTE_STEP, 300 + 2 * PASTE_STEP]);
  });

  it("into another project's canvas joins its thread, around its view's centre", async () => {
    const back = new FakeCanvas(fixture("pa" + counter), fixture("pb" + counter)).serve(host);
    const a = rig(back, "pa" + counter);
    const b = rig(back, "pb" + counter);
    Object.assign(a.sel, { nodes: ["ref", "prompt"] });
    await a.press("Ctrl+C");
    await b.press("Ctrl+V");
    const s = back.get("pb" + counter);
    const made = s.nodes.filter((n) => b.sel.nodes.includes(n.id));
    expect(made).toHaveLength(2);
    expect(made.find((n) => n.kind === "prompt")!.threadId).toBe(`pb${counter}-t1`);
    const box = { x0: Math.min(...made.map((n) => n.x)), x1: Math.max(...made.map((n) => n.x + n.width)) };
    expect((box.x0 + box.x1) / 2).toBeCloseTo(2000, -1);
    expect(s.edges.some((e) => e.fromNodeId === made[0].id && e.toNodeId === made[1].id)).toBe(true);
    await b.press("Ctrl+Z");
    expect(back.get("pb" + counter).nodes.filter((n) => n.hiddenAt == null)).toHaveLength(6);
  });

  it("is not offered with nothing copied", () => {
    const r = fresh();
    expect(canvasActions().find((x) => x.id === "paste")!.enabled(r.editor)).toBe(false);
  });
});

describe("a new card", () => {
  it("goes beside the cards at the view's centre, never on them", async () => {
    const back = new FakeCanvas(fixture("c" + counter)).serve(host);
    const r = rig(back, "c" + counter);
    r.editor.host.centre = () => ({ x: 100, y: 50 });
    const ids = [await r.editor.addNote(), await r.editor.addNote(), await r.editor.addNote()];
    const all = back.get("c" + counter).nodes;
    for (const id of ids) {
      const n = all.find((x) => x.id === id)!;
      const hit = all.filter((o) => o.id !== n.id && o.x < n.x + n.width && n.x < o.x + o.width && o.y < n.y + n.height && n.y < o.y + o.height);
      expect(hit.map((o) => o.id)).toEqual([]);
      expect(Math.hypot(n.x - 100, n.y - 50)).toBeLessThan(1000);
    }
    expect(r.sel.nodes).toEqual([ids[2]]);
  });
});

describe("keys", () => {
  const table: { spec: string; press: Partial<KeyPress> & { key: string }; hit: boolean }[] = [
    { spec: "Mod+Z", press: { key: "z", ctrlKey: true }, hit: true },
    { spec: "Mod+Z", press: { key: "Z", ctrlKey: true, shiftKey: true }, hit: false },
    { spec: "Mod+Shift+Z", press: { key: "Z", ctrlKey: true, shiftKey: true }, hit: true },
    { spec: "Mod+Z", press: { key: "я", code: "KeyZ", ctrlKey: true }, hit: true },
    { spec: "Mod+Z", press: { key: "z" }, hit: false },
    { spec: "Shift+1", press: { key: "!", code: "Digit1", shiftKey: true }, hit: true },
    { spec: "Shift+?", press: { key: "?", shiftKey: true }, hit: true },
    { spec: "Mod++", press: { key: "+", ctrlKey: true, shiftKey: true }, hit: true },
    { spec: "Mod+=", press: { key: "=", ctrlKey: true }, hit: true },
    { spec: "Mod+-", press: { key: "-", ctrlKey: true }, hit: true },
    { spec: "Delete", press: { key: "Delete" }, hit: true },
    { spec: "Delete", press: { key: "Delete", ctrlKey: true }, hit: false },
  ];
  for (const t of table)
    it(`${t.spec} ${t.hit ? "is" : "is not"} ${JSON.stringify(t.press)}`, () => {
      expect(matches(t.spec, { code: undefined, ctrlKey: false, metaKey: false, shiftKey: false, altKey: false, ...t.press })).toBe(t.hit);
    });

  it("no two actions share a key", () => {
    const seenKeys = new Map<string, string>();
    for (const a of canvasActions())
      for (const k of a.keys) {
        expect(seenKeys.get(k), k).toBeUndefined();
        seenKeys.set(k, a.id);
      }
  });
});
