import { describe, expect, it } from "vitest";
import type { EventPayloads } from "../bridge";
import { problemText } from "./Composer";
import { errorParts, providerLabel, reduceJobs, retryLine, type Job, type JobEvent } from "./jobs";
import {
  EMPTY_COMPOSER,
  addReferences,
  cloudReadiness,
  jobRequest,
  problem,
  switchProvider,
  toolReadiness,
  type ComposerState,
  type Reference,
} from "./rules";

const ref = (i: number, nodeId?: string): Reference => ({ path: `/lib/${i}.png`, assetId: `a${i}`, name: `${i}`, ...(nodeId ? { nodeId } : {}) });
const refs = (n: number) => Array.from({ length: n }, (_, i) => ref(i));
const state = (over: Partial<ComposerState>): ComposerState => ({ ...EMPTY_COMPOSER, prompt: "海边的灯塔", ...over });

describe("composer rules", () => {
  it.each([
    ["a prompt of blanks", state({ prompt: "  " }), "ready", true, "empty_prompt"],
    ["eleven references", state({ provider: "jimeng", references: refs(11) }), "ready", true, "too_many_refs"],
    ["two images from Codex", state({ provider: "codex", count: 2 }), "ready", true, "count"],
    ["five images from Dreamina", state({ provider: "jimeng", count: 5 }), "ready", true, "count"],
    ["no image at all", state({ count: 0 }), "ready", true, "count"],
    ["a tool that is not installed", state({}), "not_installed", true, "not_ready"],
    ["a cloud account not signed in", state({ provider: "lumenarch-cloud" }), "not_signed_in", true, "not_ready"],
    ["a job without a canvas", state({}), "ready", false, "no_place"],
  ] as const)("refuses %s", (_, s, readiness, place, kind) => {
    expect(problem(s, readiness, place)?.kind).toBe(kind);
  });

  it.each([
    ["a signed-out engine asks for the sign-in first", "not_signed_in", "请先登录"],
    ["a missing tool says it is not installed", "not_installed", "所选引擎未安装"],
  ] as const)("%s", (_, readiness, text) => {
    expect(problemText({ kind: "not_ready", readiness }, readiness).startsWith(text)).toBe(true);
  });

  it.each([
    ["four images from the cloud", state({ provider: "lumenarch-cloud", count: 4, references: refs(10) }), "ready"],
    ["the images interface, whose key only a run checks", state({ provider: "images-api", references: refs(16) }), "unknown"],
  ] as const)("lets %s go", (_, s, readiness) => expect(problem(s, readiness, true)).toBeNull());

  it("keeps each reference once and counts what the limit leaves out", () => {
    const r = addReferences([ref(1)], [ref(1), ref(2), ref(3), ref(4)], 3);
    expect(r.list.map((x) => x.path)).toEqual(["/lib/1.png", "/lib/2.png", "/lib/3.png"]);
    expect(r.dropped).toBe(1);
  });

  it("fits count and references into a provider with smaller limits", () => {
    const s = switchProvider(state({ provider: "images-api", count: 4, references: refs(14) }), "codex");
    expect([s.provider, s.count, s.references.length]).toEqual(["codex", 1, 10]);
  });
});

describe("readiness", () => {
  it.each([
    ["a usable tool", { ok: true, reason: "" }, "ready"],
    ["a missing tool", { ok: false, reason: "未检测到 codex CLI（点「一键安装」自动下载独立版，无需 Node.js）" }, "not_installed"],
    ["a tool signed out", { ok: false, reason: "Lumenarch 的 Codex 未登录，请在设置中登录" }, "not_signed_in"],
    ["no answer yet", undefined, "checking"],
  ] as const)("of %s", (_, s, want) => expect(toolReadiness(s)).toBe(want));
  it.each([
    ["no cloud", { cloud_available: false, logged_in: false, reason: "x" }, "unavailable"],
    ["signed out", { cloud_available: true, logged_in: false, reason: "x" }, "not_signed_in"],
    ["signed in", { cloud_available: true, logged_in: true, reason: null }, "ready"],
  ] as const)("of the cloud when %s", (_, a, want) => expect(cloudReadiness(a)).toBe(want));
});

describe("job request", () => {
  const place = { projectId: "p", threadId: "t" };
  it("sends what the composer holds, to the thread it lands in", () => {
    expect(jobRequest(state({ provider: "jimeng", count: 3, ratio: "16:9", references: [ref(1, "n1"), ref(2)] }), place, "j1")).toEqual({
      prompt: "海边的灯塔",
      referenceImages: ["/lib/1.png", "/lib/2.png"],
      referenceNodeIds: ["n1", null],
      count: 3,
      ratio: "16:9",
      provider: "jimeng",
      projectId: "p",
      threadId: "t",
      jobId: "j1",
    });
  });
  it("leaves out what is the default, and marks a retry of a prompt", () => {
    expect(jobRequest(state({ references: [ref(1)] }), place, "j2", { anchorNodeId: "pn" })).toEqual({
      prompt: "海边的灯塔",
      referenceImages: ["/lib/1.png"],
      provider: "codex",
      projectId: "p",
      threadId: "t",
      jobId: "j2",
      creativeRelation: "retry",
      retryAnchorNodeId: "pn",
    });
  });
  it.each([
    ["an image", state({ visualProfileId: "vp-1" })],
    ["a video", state({ media: "video", provider: "lumenarch-cloud", visualProfileId: "vp-1" })],
  ])("carries the chosen visual profile for %s", (_, s) => {
    expect(jobRequest(s, place, "j3")).toMatchObject({ visualProfileId: "vp-1" });
    expect(jobRequest({ ...s, visualProfileId: null }, place, "j3")).not.toHaveProperty("visualProfileId");
  });
});

describe("jobs followed through their events", () => {
  const start = reduceJobs(new Map(), { type: "submitted", id: "j", provider: "jimeng", prompt: "p", projectId: "p", threadId: "t", at: 1 });
  const step = (jobs: Map<string, Job>, payload: { kind: string; [key: string]: unknown }) => reduceJobs(jobs, { type: "chunk", payload: { job_id: "j", ...payload }, at: 2 });

  it("moves forward with each stage and never back", () => {
    const a = step(start, { kind: "started" });
    const b = step(a, { kind: "submit", submit_id: "s" });
    const c = step(b, { kind: "delta", text: "still drawing" });
    expect([a, b, c].map((j) => j.get("j")!.status)).toEqual(["running", "running", "running"]);
    const p = [start, a, b, c].map((j) => j.get("j")!.progress!);
    expect(p).toEqual([...p].sort((x, y) => x - y));
    expect(c.get("j")!.stage).toBe("still drawing");
  });

  it.each([
    ["its results are filed", { kind: "done", images: ["/out.png"] }, "succeeded"],
    ["the recovery closes it", { kind: "error", message: "结果已过期" }, "failed"],
  ])("ends when %s", (_, payload, status) => {
    const j = step(step(start, { kind: "started" }), payload).get("j")!;
    expect(j.status).toBe(status);
  });

  it.each([
    ["a failure keeps the back end's text", "codex: 额度不足", "failed", "codex: 额度不足"],
    ["a cancellation is no error", "codex: 已取消", "cancelled", null],
  ])("answers: %s", (_, text, status, error) => {
    const j = reduceJobs(start, { type: "failed", id: "j", error: text, at: 3 }).get("j")!;
    expect([j.status, j.error]).toEqual([status, error]);
  });

  it("marks jobs found after a restart as recovered or orphaned", () => {
    const jobs = reduceJobs(new Map(), {
      type: "listed",
      at: 5,
      jobs: [
        { id: "r", provider: "jimeng", status: "running", prompt: "x", submit_id: "s1", thread_id: "t" },
        { id: "o", provider: "codex-cli", status: "running", prompt: "y", submit_id: null, thread_id: "t" },
      ],
    });
    expect([jobs.get("r")!.recovered, jobs.get("r")!.orphan]).toEqual([true, false]);
    expect([jobs.get("o")!.recovered, jobs.get("o")!.orphan]).toEqual([false, true]);
    const mine = reduceJobs(start, { type: "listed", at: 5, jobs: [{ id: "j", provider: "jimeng", status: "running", prompt: "p", submit_id: "s", thread_id: "t" }] });
    expect([mine.get("j")!.recovered, mine.get("j")!.orphan]).toEqual([false, false]);
  });

  describe("a job whose polls keep failing", () => {
    const failing = { kind: "poll_retry", attempt: 3, reason: "云端暂时找不到这个任务", detail: "HTTP 404", next_at: 1_700_000_000_000 };
    const retrying = step(step(start, { kind: "submit", submit_id: "s" }), failing);

    it("says so, with its count, its reason and its next try", () => {
      const j = retrying.get("j")!;
      expect(j.status).toBe("running");
      expect(j.retry).toEqual({ attempt: 3, reason: "云端暂时找不到这个任务", detail: "HTTP 404", nextAt: 1_700_000_000_000 });
      expect(retryLine(j.retry!).line).toBe("第 3 次重试：云端暂时找不到这个任务");
    });

    it.each([
      ["a reply is read again", { type: "chunk", payload: { job_id: "j", kind: "poll_resumed" }, at: 3 }],
      ["its results are filed", { type: "chunk", payload: { job_id: "j", kind: "done", images: [] }, at: 3 }],
      ["the poll gives up", { type: "chunk", payload: { job_id: "j", kind: "error", message: "请先登录" }, at: 3 }],
      ["the person stops waiting", { type: "failed", id: "j", error: "cloud: 已取消", at: 3 }],
      ["the list no longer has it retrying", { type: "listed", at: 3, jobs: [{ id: "j", provider: "lumenarch-cloud", status: "querying", prompt: "p", submit_id: "s", thread_id: "t" }] }],
    ] as [string, JobEvent][])("stops saying so once %s", (_, e) => {
      expect(reduceJobs(retrying, e).get("j")!.retry).toBeNull();
    });

    it("is taken from the job list by a window that did not see the events", () => {
      const listed = reduceJobs(new Map(), {
        type: "listed",
        at: 5,
        jobs: [{ id: "r", provider: "lumenarch-cloud", status: "querying", prompt: "x", submit_id: "s1", thread_id: "t", poll_retry: { attempt: 2, reason: "无法连接", next_at: 9 } }],
      });
      expect(listed.get("r")!.retry).toEqual({ attempt: 2, reason: "无法连接", detail: null, nextAt: 9 });
    });
  });

  it.each([
    ["a one-line error", "cloud: 额度不足", { message: "cloud: 额度不足", detail: null }],
    ["an unreadable reply", "cloud: 云端返回了无法识别的结果\n解析云生成响应失败: EOF", { message: "cloud: 云端返回了无法识别的结果", detail: "解析云生成响应失败: EOF" }],
  ])("splits %s into its message and its detail", (_, text, parts) => {
    expect(errorParts(text)).toEqual(parts);
  });

  it.each([
    ["an image service", "lumenarch-cloud", "云端"],
    ["a video service", "lumenarch-cloud-video_seedance25_720p", "云端"],
    ["a local tool", "jimeng", "Dreamina"],
    ["an unknown provider", "other-tool", "other-tool"],
  ])("names %s for the person", (_, provider, label) => {
    expect(providerLabel(provider)).toBe(label);
  });

  it("ignores events of no job, and forgets a dismissed one", () => {
    // A payload short of its job id, as a faulty emitter would send it.
    expect(reduceJobs(start, { type: "chunk", payload: { kind: "started" } as EventPayloads["codex://chunk"], at: 1 })).toBe(start);
    expect(reduceJobs(start, { type: "dismissed", id: "j" }).size).toBe(0);
  });
});
