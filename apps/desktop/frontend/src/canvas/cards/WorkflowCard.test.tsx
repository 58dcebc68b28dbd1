import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { FakeHost } from "../../bridge/fake";
import { Canvas } from "../Canvas";
import type { CanvasNode, CanvasSnapshot } from "../model";
import { canvasNode, canvasSnapshot, canvasThread } from "../testing/snapshot";
import { cardPayload, type CardSpec } from "./card";
import { cleanup, render, until } from "../../test/render";

const ID = "1718000000000-0f8fad5b-d9cb-469f-a165-70867728950e";
const CARD = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
const PLAN = JSON.stringify({ schemaVersion: 2, summary: "两页海报", sourceUses: [], nodes: [{ id: "a" }], outputs: [] });

let box: HTMLDivElement;
afterEach(cleanup);

const node = (over: Partial<CanvasNode>) => canvasNode("x", { threadId: "t", kind: "prompt", width: 320, height: 300, ...over });

function card(over: Partial<CardSpec> = {}): CanvasNode {
  const spec: CardSpec = {
    requestId: ID, instruction: "排两页海报", source: "春日新品", purpose: "planning-v2", transport: "local-qv", imageProvider: null,
    isolatedSession: false, images: [], sessionNodeId: CARD, delivered: true, notice: null, sessionTitle: "海报会话", path: "/x", ...over,
  };
  return node({ id: CARD, payloadJson: cardPayload(spec) });
}

// A back end with one card on the canvas and the result the test sets.
function backEnd(first: CanvasNode) {
  const host = new FakeHost();
  const state = {
    result: null as unknown,
    snap: canvasSnapshot({ threads: [canvasThread("t", { title: "创作线 1" })], nodes: [first] }),
  };
  host
    .on("project_canvas_get", () => state.snap)
    .on("get_assets_by_ids", (a) => (a.assetIds as string[]).map((id) => ({ id, name: id, store_path: `/lib/${id}.png`, thumb_path: null, width: 300, height: 400 })))
    .on("agent_qv_workflow_result", () => state.result)
    .on("agent_qv_workflow_feedback", () => "d".repeat(64));
  return { host, state };
}

function start(host: FakeHost) {
  box = render(<Canvas projectId="p" />, { host, style: { width: "1000px", height: "700px" } });
}

const cardEl = () => box.querySelector<HTMLElement>(`[data-card="${ID}"]`);
const phase = () => cardEl()?.dataset.cardPhase;
const button = (text: string) => [...(cardEl()?.querySelectorAll("button") ?? [])].find((b) => b.textContent === text) as HTMLButtonElement | undefined;

describe("a plan card", () => {
  it("lets a draft through, then takes the commit once the back end confirms it", async () => {
    const { host, state } = backEnd(card());
    state.result = { schemaVersion: 2, requestId: ID, phase: "proposal", revision: 1, text: PLAN };
    start(host);
    await until(() => phase() === "proposal", "the draft");
    expect(cardEl()!.textContent).toContain("草稿 第 1 版");
    act(() => button("校验通过")!.click());
    await until(() => cardEl()!.textContent!.includes("第 1 版已通过"), "the feedback");
    expect(host.callsOf("agent_qv_workflow_feedback")[0].args).toEqual({ requestId: ID, revision: 1, text: PLAN });
    // The agent commits the same text with the digest it was given.
    state.result = { schemaVersion: 2, requestId: ID, phase: "commit", revision: 1, text: PLAN, digest: "d".repeat(64) };
    await until(() => phase() === "done", "the commit checked");
    expect(host.callsOf("agent_qv_workflow_feedback")).toHaveLength(2);
    expect(cardEl()!.textContent).toContain("提交与校验一致");
  });

  it("sends a broken draft back with the reason", async () => {
    const { host, state } = backEnd(card());
    state.result = { schemaVersion: 2, requestId: ID, phase: "proposal", revision: 2, text: '{"summary":"x"}' };
    start(host);
    await until(() => phase() === "proposal", "the draft");
    expect(button("校验通过")!.disabled).toBe(true);
    act(() => button("退回修改")!.click());
    await until(() => host.callsOf("agent_qv_workflow_feedback").length === 1, "the feedback");
    expect(host.callsOf("agent_qv_workflow_feedback")[0].args).toEqual({ requestId: ID, revision: 2, text: '{"summary":"x"}', error: "方案须声明 schemaVersion 2" });
    await until(() => !!cardEl()?.textContent?.includes("第 2 版已退回"), "the card saying so");
  });

  it("shows a commit the back end does not confirm as its refusal", async () => {
    const { host, state } = backEnd(card());
    host.on("agent_qv_workflow_feedback", () => {
      throw "编排提交没有匹配的校验反馈";
    });
    state.result = { schemaVersion: 2, requestId: ID, phase: "commit", revision: 1, text: PLAN, digest: "e".repeat(64) };
    start(host);
    await until(() => !!cardEl()?.textContent?.includes("编排提交没有匹配的校验反馈"), "the refusal");
    expect(phase()).toBe("commit");
  });
});

describe("a general card's images", () => {
  it("are imported and placed as the card's outputs, once", async () => {
    const { host, state } = backEnd(card({ purpose: "agent-text", transport: "codex-cli", imageProvider: "codex" }));
    state.result = { schemaVersion: 1, requestId: ID, text: "好了", images: ["a.png", "b.png"] };
    host
      .on("agent_qv_workflow_generation_request", () => null)
      .on("agent_qv_workflow_ingest_images", () => [
        { id: "A", name: "海报-1", store_path: "/lib/A.png", width: 300, height: 400 },
        { id: "B", name: "海报-2", store_path: "/lib/B.png", width: 300, height: 400 },
      ])
      .on("project_canvas_node_create", (a) => {
        const v = a.value as CanvasNode;
        state.snap = { ...state.snap, nodes: [...state.snap.nodes, node({ ...v })] };
        return v;
      })
      .on("project_canvas_edge_create", (a) => {
        const e = a.value as CanvasSnapshot["edges"][number];
        state.snap = { ...state.snap, edges: [...state.snap.edges, { ...e, createdAt: 1 }] };
        return e;
      });
    start(host);
    await until(() => phase() === "done", "the result");
    act(() => button("导入素材库并放到画板")!.click());
    await until(() => !!cardEl()?.querySelector("[data-ingested]"), "the import");
    const nodes = host.callsOf("project_canvas_node_create").map((c) => c.args.value as CanvasNode);
    expect(nodes.map((n) => [n.kind, n.assetId, n.role, n.threadId])).toEqual([
      ["asset", "A", "output", "t"],
      ["asset", "B", "output", "t"],
    ]);
    // Side by side, right of the card.
    expect(nodes[0].x).toBeGreaterThan(320);
    expect(nodes[1].x).toBeGreaterThan(nodes[0].x);
    const edges = host.callsOf("project_canvas_edge_create").map((c) => c.args.value as { fromNodeId: string; toNodeId: string; kind: string });
    expect(edges.map((e) => [e.fromNodeId, e.toNodeId, e.kind])).toEqual([
      [CARD, nodes[0].id, "produced"],
      [CARD, nodes[1].id, "produced"],
    ]);
    // Both are on the canvas now: the card offers no second import.
    await until(() => !button("导入素材库并放到画板"), "the import offered no more");
  });
});
