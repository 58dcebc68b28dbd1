import { afterEach, describe, expect, it } from "vitest";
import { useHost } from "../../bridge";
import { FakeHost } from "../../bridge/fake";
import type { CanvasContext } from "../Canvas";
import { canvasNode, canvasSnapshot } from "../testing/snapshot";
import { cardState, readCard, viewOf } from "./card";
import { compilePrompt, parseToolResult, placePrompt, placeRunImage, resumeRun, sendChat, startCard } from "./data";
import type { CardDraft } from "./NewCard";

afterEach(() => useHost(null));


// A canvas whose view's middle is off the grid and whose thread is `thread`.
function ctx(thread: string | null = "t"): CanvasContext & { ran: number } {
  const c = {
    ran: 0,
    snapshot: canvasSnapshot({ nodes: [canvasNode("a", { zIndex: 3 }), canvasNode("b", { zIndex: 7 })] }),
    focused: null,
    selectedNodes: [],
    ensureThread: async () => thread,
    refresh: () => {},
    centre: () => ({ x: 10.4, y: 20.6 }),
    asset: () => undefined,
    draft: { schema_version: 1 },
    saveDraft: () => {},
    run: async <T,>(w: () => Promise<T>) => {
      c.ran++;
      return await w();
    },
    focus: () => false,
  };
  return c as CanvasContext & { ran: number };
}

const created = (h: FakeHost) => h.callsOf("project_canvas_node_create").map((c) => c.args.value as Record<string, unknown>);

describe("the chat", () => {
  const message = { text: "你好", images: ["/a.png"], imageNames: ["a"] };
  it.each([
    ["the local service, delivered", "qv" as const, { autoDelivered: true, sessionTitle: "会话", notice: null }, { delivered: true, sessionTitle: "会话" }],
    ["the local service, not delivered, with its notice", "qv" as const, { autoDelivered: false, sessionTitle: null, notice: "没有会话" }, { delivered: false, notice: "没有会话" }],
    ["the local service, not delivered, without a notice", "qv" as const, { autoDelivered: false, sessionTitle: null, notice: null }, { delivered: false, notice: "" }],
    ["Agent Z, which answers nothing", "z" as const, null, { delivered: true, sessionTitle: null }],
  ])("to %s", async (_, target, answer, outcome) => {
    const host = new FakeHost().on("agent_qv_chat", () => answer).on("agent_z_send", () => answer);
    useHost(host);
    expect(await sendChat(target, message)).toEqual(outcome);
    expect(host.calls.map((c) => [c.cmd, c.args])).toEqual([[target === "z" ? "agent_z_send" : "agent_qv_chat", message]]);
  });
});

describe("resuming a refinement run", () => {
  it.each([
    ["nothing typed sends no tool result", "  ", { ok: true }],
    ["JSON is sent as its value", '{"ok":true}', { ok: true, value: { ok: true } }],
    ["anything else is refused", "{oops", { ok: false }],
  ])("%s", (_, text, parsed) => {
    expect(parseToolResult(text)).toEqual(parsed);
  });

  it.each([
    ["a plain resume sends the run alone", undefined, undefined, { runId: "r" }],
    ["a rejection with a false tool result sends both", false, false, { runId: "r", approval: false, toolResult: false }],
  ])("%s", async (_, approval, toolResult, args) => {
    const host = new FakeHost().on("local_agent_resume", () => ({ id: "r" }));
    useHost(host);
    await resumeRun("r", approval, toolResult);
    expect(host.callsOf("local_agent_resume")[0].args).toEqual(args);
  });
});

describe("what the panel places on the canvas", () => {
  it("a run's picture goes in the view's middle above every node, as a reference", async () => {
    const host = new FakeHost()
      .on("local_agent_find_asset_id", () => "A")
      .on("get_assets_by_ids", () => [{ id: "A", name: "图", width: 800, height: 400 }])
      .on("project_canvas_node_create", () => ({ id: "n" }));
    useHost(host);
    const c = ctx();
    expect(await placeRunImage(c, "/lib/a.png")).toBe(true);
    expect(host.callsOf("local_agent_find_asset_id")[0].args).toEqual({ storePath: "/lib/a.png" });
    expect(created(host)).toEqual([expect.objectContaining({ projectId: "p", kind: "asset", assetId: "A", role: "reference", x: 10, y: 21, zIndex: 8 })]);
    expect(c.ran).toBe(1);
  });

  it.each([
    ["a path the library does not know", null, []],
    ["an id whose asset is gone", "A", []],
  ])("nothing for %s", async (_, id, assets) => {
    const host = new FakeHost().on("local_agent_find_asset_id", () => id).on("get_assets_by_ids", () => assets);
    useHost(host);
    expect(await placeRunImage(ctx(), "/lib/a.png")).toBe(false);
    expect(host.callsOf("project_canvas_node_create")).toHaveLength(0);
  });

  it("a written prompt goes on the canvas's thread; without a thread, nowhere", async () => {
    const host = new FakeHost().on("project_canvas_node_create", () => ({ id: "n" }));
    useHost(host);
    await placePrompt(ctx(null), "夕阳");
    expect(created(host)).toEqual([]);
    await placePrompt(ctx("t"), "夕阳");
    expect(created(host)).toEqual([expect.objectContaining({ threadId: "t", kind: "prompt", x: 10, y: 21, width: 240, height: 140, zIndex: 8 })]);
    expect(JSON.parse(created(host)[0].payloadJson as string)).toMatchObject({ text: "夕阳" });
  });

  it("a compiled prompt is the worker's text, or none when it wrote none", async () => {
    let answer: unknown = { prompt: "暖色海报" };
    const host = new FakeHost().on("local_agent_compile_prompt", () => answer);
    useHost(host);
    expect(await compilePrompt("海报", [{ path: "/a.png", name: "a" }])).toBe("暖色海报");
    expect(host.calls[0].args).toEqual({ input: { originalPrompt: "海报", references: [{ path: "/a.png", name: "a" }] } });
    answer = {};
    expect(await compilePrompt("海报", [])).toBeNull();
  });
});

describe("what a card says of itself", () => {
  const commit = viewOf({ schemaVersion: 2, phase: "commit", revision: 2, text: "{}" }, true);
  const proposal = viewOf({ schemaVersion: 2, phase: "proposal", revision: 1, text: "{}" }, true);
  it.each([
    ["a commit not yet confirmed still runs", commit, true, false, true, { phase: "commit", final: false, running: true }],
    ["a confirmed commit is done and final", commit, true, true, true, { phase: "done", final: true, running: false }],
    ["a refused confirmation leaves the commit as it is", commit, true, "摘要不符", true, { phase: "commit", final: false, running: true }],
    ["a draft runs until it is checked", proposal, true, false, true, { phase: "proposal", final: false, running: true }],
    ["a card never delivered does not run", viewOf(null, false), true, false, false, { phase: "undelivered", final: false, running: false }],
    ["a result not yet read is not final", viewOf({ text: "好" }, true), false, false, true, { phase: "done", final: false, running: false }],
  ])("%s", (_, view, loaded, checked, delivered, want) => {
    expect(cardState(view, loaded, checked, delivered)).toEqual(want);
  });
});

describe("starting a workflow card", () => {
  const draft: CardDraft = { instruction: "改写标题", source: "长".repeat(2500), purpose: "agent-text", transport: "codex-cli", imageProvider: "jimeng", isolatedSession: true };
  const images = [{ path: "/lib/a.png", name: "a" }];
  const notice = { path: "/inbox/r.json", sessionId: "s", sessionTitle: "会话", autoDelivered: true, notice: null };
  const host = () => new FakeHost().on("agent_qv_workflow_start", () => notice).on("project_canvas_node_create", () => ({ id: "n" }));
  const started = (h: FakeHost) => h.callsOf("agent_qv_workflow_start")[0].args as { source: string; images?: string[]; transport: string; sessionScope: { nodeId: string } };
  const card = (h: FakeHost) => readCard(JSON.parse(created(h)[0].payloadJson as string))!;

  it("hands the agent the whole source and keeps a shortened one on the card, whose node is its session", async () => {
    const h = host();
    useHost(h);
    expect(await startCard(ctx(), draft, images)).toEqual({ kind: "placed", placed: true });
    expect(started(h)).toMatchObject({ source: draft.source, images: ["/lib/a.png"], transport: "codex-cli", isolatedSession: true });
    expect(created(h)[0]).toMatchObject({ id: started(h).sessionScope.nodeId, threadId: "t", kind: "prompt", width: 320, height: 300, zIndex: 8 });
    expect(card(h)).toMatchObject({ source: "长".repeat(2000) + "…", delivered: true, sessionTitle: "会话", path: "/inbox/r.json" });
  });

  it("run again, is a node of its own in the first card's session", async () => {
    const h = host();
    useHost(h);
    await startCard(ctx(), { ...draft, sessionNodeId: "6f9619ff-8b86-d011-b42d-00c04fc964ff" }, images);
    expect(started(h).sessionScope.nodeId).toBe("6f9619ff-8b86-d011-b42d-00c04fc964ff");
    expect(created(h)[0].id).not.toBe("6f9619ff-8b86-d011-b42d-00c04fc964ff");
  });

  it("for a text task goes by the local service, without the pictures", async () => {
    const h = host();
    useHost(h);
    await startCard(ctx(), { ...draft, purpose: "text-edit" }, images);
    expect(started(h).transport).toBe("local-qv");
    expect(started(h).images).toBeUndefined();
  });

  it.each([
    ["a refused start places nothing", "t", { kind: "refused", error: "Agent 卡片缺少有效的默认生图 provider" }, 1],
    ["without a thread nothing is sent", null, { kind: "no-thread" }, 0],
  ])("%s", async (_, thread, outcome, sent) => {
    const h = new FakeHost().on("agent_qv_workflow_start", () => {
      throw "Agent 卡片缺少有效的默认生图 provider";
    });
    useHost(h);
    expect(await startCard(ctx(thread), draft, images)).toEqual(outcome);
    expect(h.callsOf("agent_qv_workflow_start")).toHaveLength(sent);
    expect(h.callsOf("project_canvas_node_create")).toHaveLength(0);
  });
});
