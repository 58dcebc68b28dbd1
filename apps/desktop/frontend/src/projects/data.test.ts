import { afterEach, describe, expect, it } from "vitest";
import { useHost } from "../bridge";
import { FakeHost } from "../bridge/fake";
import { canvasNode, emptyCanvas } from "../canvas/testing/snapshot";
import { parsePayload } from "../canvas/model";
import type { ComposerState } from "../generation/rules";
import {
  canConfirm,
  deletePlan,
  deleteProject,
  firstPromptTitle,
  openProject,
  placeDirectResult,
  placeSamplePictures,
  sampleProjectId,
  titleFromPrompt,
  type DeleteImpact,
  type DeleteMode,
} from "./data";

function impact(over: Partial<DeleteImpact> = {}, physical: Partial<DeleteImpact["physical"]> = {}): DeleteImpact {
  return {
    physical: { exclusive_asset_count: 3, exclusive_file_count: 5, preserved_shared_count: 2, preserved_unsafe_count: 1, confirmation: "ab".repeat(32), ...physical },
    project_asset_count: 6,
    thread_count: 1,
    node_count: 4,
    running_generation_count: 0,
    running_agent_count: 0,
    ...over,
  };
}

describe("project deletion plan", () => {
  it.each([
    ["keeping the assets", impact(), "keep", { kept: 6, keptUnsafe: 0, removed: 0, removedFiles: 0, needsName: false, blocked: false }],
    ["removing the exclusive assets", impact(), "delete_exclusive", { kept: 2, keptUnsafe: 1, removed: 3, removedFiles: 5, needsName: true, blocked: false }],
    [
      "removing when nothing is exclusive",
      impact({}, { exclusive_asset_count: 0, exclusive_file_count: 0 }),
      "delete_exclusive",
      { kept: 2, keptUnsafe: 1, removed: 0, removedFiles: 0, needsName: false, blocked: false },
    ],
    ["with running generation work", impact({ running_generation_count: 1 }), "keep", { kept: 6, keptUnsafe: 0, removed: 0, removedFiles: 0, needsName: false, blocked: true }],
    ["with running agent work", impact({ running_agent_count: 2 }), "delete_exclusive", { kept: 2, keptUnsafe: 1, removed: 3, removedFiles: 5, needsName: true, blocked: true }],
  ] as const)("shows what stays and goes when %s", (_, i, mode, want) => {
    expect(deletePlan(i, mode)).toEqual(want);
  });

  it.each([
    ["keep needs no typing", "keep", "", true],
    ["exclusive needs the name", "delete_exclusive", "", false],
    ["exclusive with a wrong name", "delete_exclusive", "海边", false],
    ["exclusive with the name", "delete_exclusive", " 海边项目 ", true],
  ] as const)("confirms: %s", (_, mode, typed, ok) => {
    expect(canConfirm(deletePlan(impact(), mode), typed, "海边项目")).toBe(ok);
  });

  it("never confirms while work runs", () => {
    expect(canConfirm(deletePlan(impact({ running_generation_count: 1 }), "keep"), "", "x")).toBe(false);
  });
});

describe("sample project id", () => {
  it("has the form the sample command accepts, and differs each time", () => {
    const a = sampleProjectId();
    expect(a.startsWith("onboarding-")).toBe(true);
    expect(new TextEncoder().encode(a).length).toBeLessThanOrEqual(80);
    expect(sampleProjectId()).not.toBe(a);
  });
});

describe("the sample project's pictures", () => {
  afterEach(() => useHost(null));
  const pictures = [
    { id: "s2", name: "示例 · 蓝色配色参考", width: 800, height: 600 },
    { id: "s1", name: "示例 · 护发产品", width: 600, height: 800 },
  ];
  const hidden = { id: "n1", kind: "asset", assetId: "s1", hiddenAt: 5, x: 0, y: 0, width: 240, height: 320 };
  it.each([
    ["a canvas that never held a node gets both, the first sample leftmost", [], ["s1", "s2"]],
    ["a canvas whose picture the user removed keeps it removed", [hidden], []],
  ] as const)("%s", async (_, nodes, placed) => {
    const host = new FakeHost()
      .on("project_canvas_get", () => ({ nodes, edges: [], groups: [], threads: [] }))
      .on("list_assets", (a) => (a.projectId === "onboarding-x" ? pictures : []))
      .on("project_canvas_node_create", (a) => a.value);
    useHost(host);
    expect(await placeSamplePictures("onboarding-x")).toBe(placed.length > 0);
    const made = host.callsOf("project_canvas_node_create").map((c) => c.args.value as { assetId: string; x: number; width: number; projectId: string });
    expect(made.map((n) => n.assetId)).toEqual(placed);
    expect(made.every((n) => n.projectId === "onboarding-x")).toBe(true);
    if (made.length === 2) expect(made[1].x).toBeGreaterThanOrEqual(made[0].x + made[0].width);
  });
});

describe("a project's title from its first prompt", () => {
  it.each([
    ["a short prompt as it is", "海边的灯塔", "海边的灯塔"],
    ["the first line that says something", "\n  \n  雨夜的街道\n第二行", "雨夜的街道"],
    ["white space folded", "  a   misty\tharbour  ", "a misty harbour"],
    ["cut past 24 characters, by character not byte", "一二三四五六七八九十一二三四五六七八九十一二三四五六", "一二三四五六七八九十一二三四五六七八九十一二三四…"],
    ["nothing from white space alone", " \n\t ", null],
  ] as const)("%s", (_, text, want) => expect(titleFromPrompt(text)).toBe(want));

  const prompt = (id: string, createdAt: number, text: string, hidden = false) =>
    canvasNode(id, { threadId: "t", kind: "prompt", payloadJson: JSON.stringify({ schema_version: 1, text }), hiddenAt: hidden ? 9 : null, createdAt, updatedAt: createdAt });
  it.each([
    ["the prompt made first, wherever it lies", [prompt("b", 5, "后来"), prompt("a", 3, "最早")], "最早"],
    ["a first prompt since removed still counts", [prompt("b", 5, "后来"), prompt("a", 3, "删掉的", true)], "删掉的"],
    ["an empty first prompt is passed over", [prompt("a", 3, "  "), prompt("b", 5, "第二条")], "第二条"],
    ["no prompt, no title", [], null],
  ] as const)("%s", (_, nodes, want) => expect(firstPromptTitle({ ...emptyCanvas("p"), nodes: [...nodes] })).toBe(want));
});

describe("opening a project", () => {
  afterEach(() => useHost(null));
  it("makes it the active one, and opening it again only records the opening", async () => {
    const h = new FakeHost().on("set_active_project", () => null).on("project_canvas_touch", () => true);
    useHost(h);
    await openProject("open-a");
    await openProject("open-a");
    await openProject("open-b");
    await openProject("open-a");
    expect(h.calls.map((c) => `${c.cmd}:${(c.args as { projectId: string }).projectId}`)).toEqual([
      "set_active_project:open-a",
      "project_canvas_touch:open-a",
      "set_active_project:open-b",
      "set_active_project:open-a",
    ]);
  });
});

describe("deleting a project", () => {
  afterEach(() => useHost(null));
  it.each([
    ["keeping the assets sends no confirmation", "keep", { projectId: "p1", mode: "keep" }],
    ["removing the exclusive ones sends the plan's confirmation", "delete_exclusive", { projectId: "p1", mode: "delete_exclusive", confirmation: "cd".repeat(32) }],
  ] as const)("%s", async (_, mode: DeleteMode, args) => {
    const h = new FakeHost().on("delete_project", () => null);
    useHost(h);
    await deleteProject("p1", mode, impact({}, { confirmation: "cd".repeat(32) }));
    expect(h.callsOf("delete_project").map((c) => c.args)).toEqual([args]);
  });
});

describe("placing the images interface's results", () => {
  afterEach(() => useHost(null));
  it("puts a done prompt in the thread and each picture beside it, joined in order", async () => {
    const h = new FakeHost()
      .on("get_assets_by_ids", (a) => (a.assetIds as string[]).map((id) => ({ id, name: `图 ${id}`, width: 512, height: 512 })))
      .on("project_canvas_node_create", (a) => a.value)
      .on("project_canvas_edge_create", (a) => a.value);
    useHost(h);
    const s = { prompt: "海边的灯塔", provider: "images-api" } as ComposerState;
    await placeDirectResult(["a1", "a2"], s, { projectId: "p1", threadId: "t1" });
    type Made = { id: string; kind: string; assetId?: string; role?: string; projectId: string; threadId: string; payloadJson: string; x: number; width: number };
    const nodes = h.callsOf("project_canvas_node_create").map((c) => c.args.value as Made);
    expect(nodes.map((n) => [n.kind, n.assetId ?? null, n.role ?? null])).toEqual([
      ["prompt", null, null],
      ["asset", "a1", "output"],
      ["asset", "a2", "output"],
    ]);
    expect(nodes.every((n) => n.projectId === "p1" && n.threadId === "t1")).toBe(true);
    expect(parsePayload(nodes[0].payloadJson)).toMatchObject({ text: "海边的灯塔", provider: "images-api", status: "done" });
    expect(nodes[1].x).toBeGreaterThanOrEqual(nodes[0].x + nodes[0].width);
    expect(nodes[2].x).toBeGreaterThanOrEqual(nodes[1].x + nodes[1].width);
    const edges = h.callsOf("project_canvas_edge_create").map((c) => c.args.value as { fromNodeId: string; toNodeId: string; kind: string; ordinal: number });
    expect(edges).toEqual([
      expect.objectContaining({ fromNodeId: nodes[0].id, toNodeId: nodes[1].id, kind: "produced", ordinal: 0 }),
      expect.objectContaining({ fromNodeId: nodes[0].id, toNodeId: nodes[2].id, kind: "produced", ordinal: 1 }),
    ]);
  });
});
