import { afterEach, describe, expect, it } from "vitest";
import { act } from "react";
import { FakeHost } from "../bridge/fake";
import { cleanup, render, until } from "../test/render";
import { retrievalOf, type FinishedJob } from "./data";
import { errorParts, withFinished, type Job } from "./jobs";
import { useGeneration, type Generation } from "./useGeneration";
import { FinishedLines } from "./Finished";

afterEach(cleanup);

const row = (over: Partial<FinishedJob>): FinishedJob => ({
  id: "j1",
  media: "video",
  provider: "lumenarch-cloud-video_seedance25_720p",
  status: "cancelled",
  prompt: "雪山",
  error: null,
  submit_id: null,
  session_id: null,
  turn_key: "t1",
  project_id: "P",
  thread_id: "T",
  ...over,
});

describe("which stopped job can still have its result fetched", () => {
  it.each([
    ["a cloud video that stopped waiting", row({}), { cmd: "recover_cloud_video", jobId: "j1" }],
    ["a cloud video that failed", row({ status: "failed" }), { cmd: "recover_cloud_video", jobId: "j1" }],
    ["a cloud video without its turn", row({ turn_key: null }), null],
    ["a cloud video already filed", row({ status: "done" }), null],
    ["a cloud picture", row({ media: "image", provider: "lumenarch-cloud" }), null],
    ["an image-tool video with its task", row({ provider: "jimeng", submit_id: "s9" }), { cmd: "jimeng_retrieve_orphan", submitId: "s9", prompt: "雪山", jobId: "j1" }],
    ["an image-tool video without a task", row({ provider: "dreamina", submit_id: null }), null],
    ["a Codex job", row({ provider: "codex-cli", media: "image", status: "failed" }), null],
  ])("%s", (_, job, expected) => {
    expect(retrievalOf(job)).toEqual(expected);
  });
});

describe("an error text led by the tool's own reason", () => {
  const quoted = 'dreamina 未下载到图片（submit_id=s1） | query stdout: {"submit_id":"s1","gen_status":"fail","fail_reason":"内容审核未通过"}';
  it.each([
    ["the reason inside the quoted answer", `即梦: ${quoted}`, "内容审核未通过", `即梦: ${quoted}`],
    ["an escaped reason", 'x | stdout: {"fail_reason":"\\u5185\\u5bb9\\"违规\\""}', '内容"违规"', 'x | stdout: {"fail_reason":"\\u5185\\u5bb9\\"违规\\""}'],
    ["an empty reason, then a later one", '{"fail_reason":"","reason":"余额不足"}', "余额不足", '{"fail_reason":"","reason":"余额不足"}'],
    ["a reason cut off by the excerpt", 'x | stdout: {"fail_reason":"内容审', 'x | stdout: {"fail_reason":"内容审', null],
    ["a plain text with its detail below", "云端拒绝\nHTTP 500", "云端拒绝", "HTTP 500"],
  ])("%s", (_, text, message, detail) => {
    expect(errorParts(text)).toEqual({ message, detail });
  });
});

describe("the jobs shown with the finished ones", () => {
  const live = (over: Partial<Job>): Job => ({ id: "j1", status: "cancelled", provider: "lumenarch-cloud", prompt: "雪山", images: [], updatedAt: 5, ...over });

  it("adds a stopped job of an earlier start, and gives a stopped job of this one its action", () => {
    const jobs = new Map([["j1", live({})]]);
    const out = withFinished(jobs, [row({}), row({ id: "j2", status: "failed", error: "网络中断" }), row({ id: "j3", status: "done" })], []);
    expect(out.get("j1")).toMatchObject({ retrievable: true, updatedAt: 5 });
    expect(out.get("j2")).toMatchObject({ status: "failed", error: "网络中断", projectId: "P", retrievable: true });
    expect(out.has("j3")).toBe(false);
  });

  it("offers nothing for a job that is running again", () => {
    const out = withFinished(new Map([["j1", live({ status: "running" })]]), [row({})], []);
    expect(out.get("j1")!.retrievable).toBeFalsy();
  });

  it("lists a remote task without a job until its retrieval runs under its own job", () => {
    const orphan = { submit_id: "s7", prompt: "猫", gen_task_type: "text2image", gen_status: "success" };
    const found = withFinished(new Map(), [], [orphan]).get("orphan-s7");
    expect(found).toMatchObject({ status: "orphaned", orphan: true, retrievable: true, retrieval: { cmd: "jimeng_retrieve_orphan", submitId: "s7", prompt: "猫" } });
    const running = withFinished(new Map([["orphan-s7", live({ id: "orphan-s7", status: "running" })]]), [], [orphan]);
    expect(running.get("orphan-s7")!.status).toBe("running");
  });
});

describe("fetching a result with the job's events", () => {
  let gen: Generation | null = null;
  function Probe() {
    gen = useGeneration();
    const rows = [...gen.jobs.values()].map((j) => `${j.id}:${j.status}:${j.retrievable ? "r" : "-"}:${j.stage ?? ""}${j.recovered ? ":recovered" : ""}`);
    return <span data-jobs>{rows.join("|")}</span>;
  }
  const shown = () => document.querySelector("[data-jobs]")?.textContent ?? "";

  it("fetches an orphan the start-up scan told of, and shows its progress and outcome", async () => {
    const h = new FakeHost().on("list_gen_jobs", () => []).on("recent_gen_sessions", () => []).on("jimeng_retrieve_orphan", () => null);
    render(<Probe />, { host: h });
    act(() => h.emit("codex://jimeng-orphans", [{ submit_id: "s7", prompt: "猫", gen_task_type: "text2image", gen_status: "success" }]));
    await until(() => shown() === "orphan-s7:orphaned:r:" || null, "the orphan listed");

    act(() => gen!.retrieve("orphan-s7"));
    await until(() => h.callsOf("jimeng_retrieve_orphan").length === 1 || null, "the call");
    expect(h.callsOf("jimeng_retrieve_orphan")[0].args).toEqual({ submitId: "s7", prompt: "猫" });
    expect(shown()).toBe("orphan-s7:running:-:正在取回结果");

    act(() => h.emit("codex://chunk", { job_id: "orphan-s7", kind: "recover_started", provider: "jimeng", prompt: "猫" }));
    act(() => h.emit("codex://chunk", { job_id: "orphan-s7", kind: "recover_polling", message: "查询中" }));
    await until(() => shown() === "orphan-s7:running:-:查询中" || null, "the progress");
    act(() => h.emit("codex://chunk", { job_id: "orphan-s7", kind: "done", images: ["/l/a.png"] }));
    await until(() => shown() === "orphan-s7:succeeded:-:已完成" || null, "the outcome");
  });

  it("dismisses a stopped job of an earlier start for good", async () => {
    let rows = [row({ status: "failed" })];
    const h = new FakeHost()
      .on("list_gen_jobs", () => [])
      .on("recent_gen_sessions", () => rows)
      .on("dismiss_gen_job", () => {
        rows = [];
        return null;
      });
    render(<Probe />, { host: h });
    await until(() => shown() === "j1:failed:r:" || null, "the stopped job");
    act(() => gen!.dismiss("j1"));
    expect(shown()).toBe("");
    await until(() => h.callsOf("recent_gen_sessions").length === 2 || null, "the list read again");
    expect(shown()).toBe("");
    expect(h.callsOf("dismiss_gen_job")[0].args).toEqual({ jobId: "j1" });
  });

  it("shows the back end's refusal on the job, which stays stopped", async () => {
    const h = new FakeHost()
      .on("list_gen_jobs", () => [])
      .on("recent_gen_sessions", () => [row({ status: "failed" })])
      .on("recover_cloud_video", () => {
        throw "cloud: 原视频任务状态尚无法确认；不会重新生成";
      });
    render(<Probe />, { host: h });
    await until(() => shown() === "j1:failed:r:" || null, "the stopped job");
    act(() => gen!.retrieve("j1"));
    await until(() => gen!.jobs.get("j1")?.error === "cloud: 原视频任务状态尚无法确认；不会重新生成" || null, "the refusal");
    expect(h.callsOf("recover_cloud_video")[0].args).toEqual({ jobId: "j1" });
    expect(gen!.jobs.get("j1")!.status).toBe("failed");
  });
});

describe("what a finished job's row offers", () => {
  it("continues a Codex conversation in a terminal, and says why when it cannot", async () => {
    let answer: () => unknown = () => {
      throw "codex: 未检测到 codex CLI，请先在设置中一键安装";
    };
    const h = new FakeHost().on("open_codex_session", () => answer());
    const box = render(<FinishedLines record={row({ provider: "codex-cli", media: "image", status: "done", session_id: "0199-abc" })} />, { host: h });
    const open = box.querySelector<HTMLButtonElement>("[data-action=codex-terminal]")!;
    expect(open.textContent).toBe("在终端继续");
    act(() => open.click());
    const alert = await until(() => box.querySelector("[role=alert]"), "the reason");
    expect(alert.textContent).toBe("codex: 未检测到 codex CLI，请先在设置中一键安装");
    expect(h.callsOf("open_codex_session")[0].args).toEqual({ sessionId: "0199-abc" });

    answer = () => null;
    act(() => open.click());
    await until(() => (h.callsOf("open_codex_session").length === 2 && !box.querySelector("[role=alert]")) || null, "the error gone");
  });

  it.each([
    ["an image-tool task that made something shows its cost", row({ provider: "jimeng", media: "image", status: "done", submit_id: "s1" }), 12, "消耗 12 积分"],
    ["a task the tool gives no cost for shows none", row({ provider: "jimeng", media: "image", status: "done", submit_id: "s1" }), null, ""],
    ["a failed task is not asked about", row({ provider: "jimeng", media: "image", status: "failed", submit_id: "s1" }), 3, ""],
  ])("%s", async (_, job, credit, text) => {
    const h = new FakeHost().on("dreamina_task_credit", () => credit);
    const box = render(<FinishedLines record={job} />, { host: h });
    if (text) await until(() => box.textContent === text || null, "the cost");
    else {
      // The answer is at hand; what it draws is drawn once the query settles.
      if (job.status === "done") await until(() => h.callsOf("dreamina_task_credit").length === 1 || null, "the question");
      await act(async () => {});
      expect(box.textContent).toBe("");
    }
    expect(h.callsOf("dreamina_task_credit").map((c) => c.args)).toEqual(job.status === "done" ? [{ submitId: "s1" }] : []);
  });
});
