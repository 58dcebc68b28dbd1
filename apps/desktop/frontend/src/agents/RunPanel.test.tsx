import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { FakeHost } from "../bridge/fake";
import { cloudKeys } from "../ui/cloud";
import { m } from "../messages";
import { record } from "./testRun";
import type { RunRecord } from "./model";
import { RunPanel } from "./RunPanel";
import { cleanup, newClient, render, typeInto, until } from "../test/render";

let box: HTMLDivElement;
afterEach(cleanup);

// A promise the test settles.
function later<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => ((resolve = a), (reject = b)));
  return { promise, resolve, reject };
}

const asking = record({
  status: "awaiting_clarification",
  updatedAt: 200,
  snapshot: {
    clarifications: [{ id: "q1", status: "pending", contextHash: "h-1", question: { question: "主色调用什么？", recommendedAnswer: "暖橙色" } }],
    events: [{ seq: 1, type: "run.started", display_payload: { summary: "读取需求" } }],
  },
});
const finished = record({
  status: "succeeded",
  updatedAt: 201,
  snapshot: { artifacts: [{ id: "art-1", role: "final_result", mime: "image/png" }] },
});

function host() {
  return new FakeHost()
    .on("list_projects", () => [])
    .on("cloud_auth_snapshot", () => SIGNED_IN)
    .on("cloud_agent_preview_final", (a) => ({ runId: a.runId, artifactId: a.artifactId, path: "/lib/agent-runs/x.png", mime: "image/png", sha256: "", role: "final_result", index: 0, width: 30, height: 40 }));
}

const SIGNED_IN = { cloud_available: true, logged_in: true, user_id: "u", reason: null };

function open(h: FakeHost, initial: RunRecord | null, pollMs = 60_000, account: object = SIGNED_IN) {
  const client = newClient();
  // The window knows the account before a run is opened.
  client.setQueryData(cloudKeys.snapshot, account);
  box = render(<RunPanel runId="run-1" initial={initial} pollMs={pollMs} />, { host: h, client });
}

const panel = () => box.querySelector<HTMLElement>("[data-run-panel]");

describe("the run panel", () => {
  it("answers the question in place and shows what the answer's refresh brought", async () => {
    const h = host().on("cloud_agent_get", () => asking).on("cloud_agent_answer_clarification", () => finished);
    open(h, null);
    const answer = await until(() => box.querySelector<HTMLTextAreaElement>("[data-clarification=q1] textarea"), "the question");
    expect(box.querySelector("[data-clarification=q1] .ag-question")?.textContent).toBe("主色调用什么？");
    expect(answer.value).toBe("暖橙色");
    typeInto(answer, "  暖橙配深蓝 ");
    act(() => box.querySelector<HTMLButtonElement>("[data-action=answer]")!.click());
    await until(() => panel()?.dataset.status === "succeeded", "the finished run");
    expect(h.callsOf("cloud_agent_answer_clarification")[0].args).toEqual({ runId: "run-1", clarificationId: "q1", contextHash: "h-1", answer: "  暖橙配深蓝 " });
    expect(box.querySelector("[data-clarification]")).toBeNull();
    await until(() => box.querySelector("[data-artifact=art-1] img"), "the preview");
    expect(box.querySelector("[data-action=accept]")).not.toBeNull();
  });

  it("refuses a blank answer without asking the back end", async () => {
    const h = host().on("cloud_agent_get", () => asking).on("cloud_agent_answer_clarification", () => finished);
    open(h, asking);
    const answer = await until(() => box.querySelector<HTMLTextAreaElement>("[data-clarification=q1] textarea"), "the question");
    typeInto(answer, " \n ");
    expect(box.querySelector<HTMLButtonElement>("[data-action=answer]")!.disabled).toBe(true);
    expect(h.callsOf("cloud_agent_answer_clarification")).toHaveLength(0);
    await until(() => h.callsOf("cloud_agent_get").length === 1, "the refresh");
    await act(async () => new Promise((r) => setTimeout(r, 20)));
  });

  it("drops a refresh that was asked for before the answer and comes back after it", async () => {
    const slow = later<RunRecord>();
    const h = host()
      .on("cloud_agent_get", () => slow.promise)
      .on("cloud_agent_answer_clarification", () => finished);
    open(h, asking);
    await until(() => h.callsOf("cloud_agent_get").length === 1, "the first refresh");
    act(() => box.querySelector<HTMLButtonElement>("[data-action=answer]")!.click());
    await until(() => panel()?.dataset.status === "succeeded", "the answer's run");
    // The same stored moment as the answer's: it lost the race.
    await act(async () => slow.resolve({ ...asking, updatedAt: 201 }));
    await act(async () => new Promise((r) => setTimeout(r, 20)));
    expect(panel()?.dataset.status).toBe("succeeded");
  });

  it("shows the back end's error of a steering command as it is, and keeps the run", async () => {
    const h = host()
      .on("cloud_agent_get", () => asking)
      .on("cloud_agent_answer_clarification", () => {
        throw "cloud: 提交 Agent 澄清答案失败（HTTP 500）";
      });
    open(h, asking);
    act(() => box.querySelector<HTMLButtonElement>("[data-action=answer]")!.click());
    await until(() => box.querySelector("[data-clarification=q1] [role=alert]"), "the error");
    expect(box.querySelector("[data-clarification=q1] [role=alert]")!.textContent).toBe("cloud: 提交 Agent 澄清答案失败（HTTP 500）");
    expect(panel()?.dataset.status).toBe("awaiting_clarification");
  });

  it("polls while the run is unfinished and stops once it is done", async () => {
    const answers = [record({ status: "running", updatedAt: 150 }), record({ status: "running", updatedAt: 160 }), finished];
    const h = host().on("cloud_agent_get", () => answers.shift() ?? finished);
    open(h, null, 5);
    await until(() => panel()?.dataset.status === "succeeded", "the finished run");
    const polls = h.callsOf("cloud_agent_get").length;
    await act(async () => new Promise((r) => setTimeout(r, 60)));
    expect(polls).toBe(3);
    expect(h.callsOf("cloud_agent_get")).toHaveLength(3);
  });

  it("follows a change made elsewhere by rereading the stored run, without asking the cloud", async () => {
    const h = host()
      .on("cloud_agent_get", () => asking)
      .on("cloud_agent_list", () => [record({ runId: "other", updatedAt: 999 }), { ...finished, updatedAt: 300 }]);
    open(h, asking);
    await until(() => h.callsOf("cloud_agent_get").length === 1, "the first refresh");
    await act(async () => new Promise((r) => setTimeout(r, 20)));
    act(() => h.emit("creative://changed", { projectId: "P", threadId: "T", runId: "someone-else", status: "running" }));
    act(() => h.emit("creative://changed", { projectId: "P", threadId: "T", runId: "run-1", status: "succeeded" }));
    await until(() => panel()?.dataset.status === "succeeded", "the change");
    expect(h.callsOf("cloud_agent_list")).toHaveLength(1);
    expect(h.callsOf("cloud_agent_get")).toHaveLength(1);
  });

  it("runs the step handed to this machine once, and shows it while it runs", async () => {
    const waiting = record({ status: "awaiting_local_task", updatedAt: 210, snapshot: { pendingLocalTask: { callId: "c1", provider: "codex", prompt: "画红色海报" } } });
    const local = later<RunRecord>();
    const h = host().on("cloud_agent_get", () => waiting).on("cloud_agent_execute_local_task", () => local.promise);
    open(h, waiting);
    await until(() => box.querySelector("[data-local-task=c1][data-state=running]"), "the running task");
    expect(box.querySelector("[data-local-task=c1]")!.textContent).toContain("正在用本机的 Codex 生成图片");
    await act(async () => local.resolve({ ...finished, updatedAt: 220 }));
    await until(() => panel()?.dataset.status === "succeeded", "the run after the task");
    expect(h.callsOf("cloud_agent_execute_local_task")).toEqual([{ cmd: "cloud_agent_execute_local_task", args: { runId: "run-1" }, bytes: undefined }]);
  });

  it("accepts the result, then ingests the images and says how many", async () => {
    const accepted = { ...finished, feedbackAction: "accept", updatedAt: 230 };
    const h = host()
      .on("cloud_agent_get", () => finished)
      .on("cloud_agent_feedback", () => accepted)
      .on("cloud_agent_ingest_artifacts", () => [{ id: "asset-1" }]);
    open(h, finished);
    const accept = await until(() => box.querySelector<HTMLButtonElement>("[data-action=accept]"), "the verdict");
    await act(async () => accept.click());
    const ingest = await until(() => box.querySelector<HTMLButtonElement>("[data-action=ingest]"), "the ingest");
    await act(async () => ingest.click());
    await until(() => box.querySelector("[data-ingested]"), "the ingested note");
    expect(box.querySelector("[data-ingested]")!.textContent).toBe("已放入素材库 1 张，并放到项目画布上");
    expect(h.callsOf("cloud_agent_feedback")[0].args).toEqual({ runId: "run-1", feedbackAction: "accept", text: "" });
  });

  it("drops an earlier attempt's failure once the images are in", async () => {
    const accepted = { ...finished, feedbackAction: "accept", updatedAt: 230 };
    const filed = { ...accepted, updatedAt: 240, snapshot: { ...(accepted.snapshot as Record<string, unknown>), _lumenarchAgentIngestV1: { assetIds: ["asset-1"] } } };
    let current: unknown = accepted;
    const h = host()
      .on("cloud_agent_get", () => current)
      .on("cloud_agent_ingest_artifacts", () => {
        current = filed;
        throw new Error("Agent 产物已写入，但整组持久化确认尚未完成");
      });
    open(h, accepted);
    const ingest = await until(() => box.querySelector<HTMLButtonElement>("[data-action=ingest]"), "the ingest");
    await act(async () => ingest.click());
    await until(() => box.querySelector("[data-ingest=done]"), "the group filed by the time the run is read again");
    expect(box.querySelector(".ag-error")).toBeNull();
  });

  it.each<[string, string, Record<string, unknown>]>([
    ["approve", "approve", { runId: "run-1", approvalId: "ap1", approve: true }],
    ["reject", "reject", { runId: "run-1", approvalId: "ap1", approve: false }],
  ])("decides a plan: %s", async (_n, action, args) => {
    const plan = record({ status: "awaiting_approval", updatedAt: 200, snapshot: { approvals: [{ id: "ap1", kind: "plan", status: "pending", proposal: { title: "三步完成海报" } }] } });
    const h = host().on("cloud_agent_get", () => plan).on("cloud_agent_decide_approval", (a) => ({ ...plan, status: "running", updatedAt: 201, snapshot: { approvals: [{ id: "ap1", kind: "plan", status: a.approve ? "approved" : "rejected" }] } }));
    open(h, plan);
    const button = await until(() => box.querySelector<HTMLButtonElement>(`[data-approval=ap1] [data-action=${action}]`), "the plan");
    expect(box.querySelector("[data-approval=ap1]")!.textContent).toContain("三步完成海报");
    await act(async () => button.click());
    await until(() => panel()?.dataset.status === "running", "the decided run");
    expect(h.callsOf("cloud_agent_decide_approval").map((c) => c.args)).toEqual([args]);
    expect(box.querySelector("[data-approval]")).toBeNull();
  });

  it("signed out, answers nothing to the run and says why", async () => {
    const plan = record({ status: "awaiting_approval", updatedAt: 200, snapshot: { approvals: [{ id: "ap1", kind: "plan", status: "pending", proposal: { title: "三步完成海报" } }] } });
    const out = { ...SIGNED_IN, logged_in: false, user_id: null, reason: "未登录 Lumenarch 账号" };
    const h = host().on("cloud_auth_snapshot", () => out).on("cloud_agent_get", () => plan).on("cloud_agent_decide_approval", () => plan).on("cloud_agent_cancel", () => plan);
    open(h, plan, 60_000, out);
    await until(() => box.querySelector("[data-approval=ap1]"), "the plan");
    expect(box.querySelector("[data-run-panel] [data-cloud-reason]")!.textContent).toBe(m.cloud.signInFirst);
    for (const action of ["approve", "reject", "cancel-run"]) {
      const b = box.querySelector<HTMLButtonElement>(`[data-action=${action}]`)!;
      expect([action, b.disabled, b.title]).toEqual([action, true, m.cloud.signInFirst]);
      await act(async () => b.click());
    }
    expect(h.callsOf("cloud_agent_decide_approval")).toHaveLength(0);
    expect(h.callsOf("cloud_agent_cancel")).toHaveLength(0);
  });

  it("cancels only after the user confirms, and shows the run as the cloud reports it", async () => {
    const running = record({ status: "running", updatedAt: 200 });
    const h = host().on("cloud_agent_get", () => running).on("cloud_agent_cancel", () => ({ ...running, status: "cancelled", updatedAt: 205 }));
    open(h, running);
    const cancel = await until(() => box.querySelector<HTMLButtonElement>("[data-action=cancel-run]"), "the cancel button");
    await act(async () => cancel.click());
    expect(h.callsOf("cloud_agent_cancel")).toHaveLength(0);
    await act(async () => box.querySelector<HTMLButtonElement>("[data-action=confirm-cancel]")!.click());
    await until(() => panel()?.dataset.status === "cancelled", "the cancelled run");
    expect(box.querySelector(".ag-banner")!.textContent).toBe("这次运行已取消");
    expect(box.querySelector("[data-action=cancel-run]")).toBeNull();
  });
});
