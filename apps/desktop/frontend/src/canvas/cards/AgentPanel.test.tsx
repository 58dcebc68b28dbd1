import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { FakeHost } from "../../bridge/fake";
import type { CanvasContext } from "../Canvas";
import type { CanvasNode } from "../model";
import { canvasNode, canvasSnapshot } from "../testing/snapshot";
import { AgentPanel } from "./AgentPanel";
import { cleanup, render, until } from "../../test/render";

let box: HTMLDivElement;
afterEach(cleanup);

const picture = canvasNode("n1", { kind: "asset", assetId: "A", role: "reference", width: 240, height: 240 });

function ctx(selected: CanvasNode[]): CanvasContext {
  return {
    snapshot: canvasSnapshot({ nodes: selected }),
    focused: null,
    selectedNodes: selected,
    ensureThread: async () => "t",
    refresh: () => {},
    centre: () => ({ x: 0, y: 0 }),
    asset: (id) => (id === "A" ? ({ id: "A", name: "封面", store_path: "/lib/a.png" } as ReturnType<CanvasContext["asset"]>) : undefined),
    draft: { schema_version: 1 },
    saveDraft: () => {},
    run: async (w) => w(),
    focus: () => false,
  };
}

function start(host: FakeHost, selected: CanvasNode[], modes = { qv: true, z: true }) {
  box = render(<AgentPanel ctx={ctx(selected)} modes={modes} onClose={() => {}} />, { host });
}

function type(el: HTMLTextAreaElement | HTMLSelectElement, value: string) {
  const proto = el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLTextAreaElement.prototype;
  act(() => {
    Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(el, value);
    el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? "change" : "input", { bubbles: true }));
  });
}

const button = (text: string) => [...box.querySelectorAll("button")].find((b) => b.textContent === text) as HTMLButtonElement;

function host() {
  return new FakeHost()
    .on("visual_profile_list", () => [
      { id: "vp1", name: "春日", version: 2, status: "confirmed" },
      { id: "vp2", name: "草稿", version: 1, status: "draft" },
    ])
    .on("local_agent_health", () => true)
    .on("local_agent_latest", () => null);
}

describe("the chat with a local agent", () => {
  it("sends the message with the selected picture and a confirmed profile, and says where it went", async () => {
    const h = host().on("agent_qv_chat", () => ({ path: "/p.json", sessionId: "s", sessionTitle: "海报会话", autoDelivered: true, notice: null }));
    start(h, [picture]);
    const chat = box.querySelector<HTMLElement>("[data-agent-chat]")!;
    await until(() => chat.querySelectorAll("select[name=profile] option").length === 2, "the confirmed profiles");
    type(chat.querySelector("textarea[name=chat]")!, "  按春日设定出三张  ");
    type(chat.querySelector("select[name=profile]")!, "vp1");
    act(() => button("发送").click());
    await until(() => !!chat.querySelector("[data-chat-answer=ok]"), "the answer");
    expect(h.callsOf("agent_qv_chat")[0].args).toEqual({ text: "按春日设定出三张", images: ["/lib/a.png"], imageNames: ["封面"], visualProfileId: "vp1" });
    expect(chat.querySelector("[data-chat-answer=ok]")!.textContent).toContain("已送达「海报会话」");
  });

  it("keeps a message the service did not get, with the reason", async () => {
    const h = host().on("agent_qv_chat", () => ({ path: "/p.json", sessionId: null, sessionTitle: null, autoDelivered: false, notice: "未找到 cwd 为本仓库的 QVM 会话（/src）" }));
    start(h, []);
    type(box.querySelector("textarea[name=chat]")!, "你好");
    act(() => button("发送").click());
    await until(() => !!box.querySelector("[data-chat-answer=refused]"), "the answer");
    expect(box.querySelector("[data-chat-answer=refused]")!.textContent).toContain("未送达：未找到 cwd 为本仓库的 QVM 会话（/src）");
    expect(box.querySelector<HTMLTextAreaElement>("textarea[name=chat]")!.value).toBe("你好");
  });

  it("shows Agent Z's platform refusal as the back end words it", async () => {
    const h = host()
      .on("agent_z_health", () => {
        throw "Agent Z 仅支持 Windows";
      })
      .on("agent_z_send", () => {
        throw "Agent 仅支持 Windows";
      });
    start(h, []);
    act(() => box.querySelector<HTMLButtonElement>("[data-target=z]")!.click());
    await until(() => !!box.querySelector("[data-agent-z=refused]"), "the health answer");
    expect(box.querySelector("[data-agent-z=refused]")!.textContent).toBe("Agent Z 不可用：Agent Z 仅支持 Windows");
    type(box.querySelector("textarea[name=chat]")!, "试试");
    act(() => button("发送").click());
    await until(() => !!box.querySelector("[data-chat-answer=refused]"), "the refusal");
    expect(box.querySelector("[data-chat-answer=refused] .chat-answer")!.textContent).toBe("Agent 仅支持 Windows");
  });

  it("offers only the modes the labs switches opened", async () => {
    start(host(), [], { qv: false, z: false });
    expect(box.querySelector("[data-agent-chat]")!.textContent).toContain("实验功能");
    expect(box.querySelector("textarea[name=chat]")).toBeNull();
  });
});

describe("smart refinement runs", () => {
  const stored = {
    id: "local_01", skill_id: "smart-refinement", target_asset_id: "A", status: "awaiting_approval", phase: "plan",
    checkpoint: { input: { goal: "背景换暖色" }, records: [{ summary: "拟定方案" }], modelTurnCount: 1, generateAttemptCount: 0, spentCredits: 0 },
    created_at: 1, updated_at: 2,
  };
  it("shows the latest run of the selected picture and resumes it with the approval and the tool result", async () => {
    const h = host()
      .on("local_agent_latest", () => stored)
      .on("local_agent_resume", () => ({ ...stored, status: "succeeded", phase: "done", updated_at: 3 }));
    start(h, [picture]);
    await until(() => !!box.querySelector("[data-run=local_01]"), "the run");
    expect(box.querySelector("[data-run]")!.textContent).toContain("拟定方案");
    type(box.querySelector("textarea[name=toolResult]")!, "{oops");
    act(() => button("批准并继续").click());
    await until(() => box.textContent!.includes("工具结果不是有效的 JSON"), "the refusal of bad JSON");
    expect(h.callsOf("local_agent_resume")).toHaveLength(0);
    type(box.querySelector("textarea[name=toolResult]")!, '{"ok":true}');
    act(() => button("批准并继续").click());
    await until(() => box.querySelector("[data-run]")?.getAttribute("data-run-status") === "succeeded", "the resumed run");
    expect(h.callsOf("local_agent_resume")[0].args).toEqual({ runId: "local_01", approval: true, toolResult: { ok: true } });
  });
  it("passes the back end's refusal of a start on", async () => {
    const h = host().on("local_agent_start", () => {
      throw "请先对这张图执行一次反推，再启动智能精修";
    });
    start(h, [picture]);
    await until(() => box.textContent!.includes("这张图还没有精修记录"), "no run yet");
    type(box.querySelector("textarea[name=goal]")!, "更亮");
    act(() => button("开始精修").click());
    await until(() => box.textContent!.includes("请先对这张图执行一次反推，再启动智能精修"), "the refusal");
    expect(h.callsOf("local_agent_start")[0].args).toEqual({ assetId: "A", goal: "更亮", projectId: "p" });
  });
});
