import { describe, expect, it } from "vitest";
import {
  checkHtml,
  checkStart,
  DEFAULT_HTML,
  EMPTY_RUN,
  failed,
  finalArtifact,
  offer,
  pendingApprovals,
  pendingClarifications,
  startArgs,
  verdictOf,
  visibleArtifacts,
  type RunRecord,
  type StartDraft,
} from "./model";
import { record } from "./testRun";

describe("the panel's state takes only what is newer", () => {
  const shown = offer(EMPTY_RUN, record({ status: "awaiting_clarification", updatedAt: 200 }), 5);
  it.each<[string, Partial<RunRecord>, number, string]>([
    ["a later update of the run", { status: "running", updatedAt: 201 }, 6, "running"],
    ["an older update asked for later", { status: "queued", updatedAt: 199 }, 9, "awaiting_clarification"],
    ["the same moment, asked for earlier", { status: "queued", updatedAt: 200 }, 4, "awaiting_clarification"],
    ["the same moment, asked for later", { status: "running", updatedAt: 200 }, 6, "running"],
    ["a newer time, whatever the ticket", { status: "running", updatedAt: 250 }, 1, "running"],
  ])("%s", (_name, patch, ticket, status) => {
    expect(offer(shown, record(patch), ticket).record?.status).toBe(status);
  });

  it("never shows a finished run as unfinished again", () => {
    const done = offer(EMPTY_RUN, record({ status: "cancelled", updatedAt: 300 }), 1);
    expect(offer(done, record({ status: "running", updatedAt: 400 }), 2).record?.status).toBe("cancelled");
    expect(offer(done, record({ status: "cancelled", feedbackAction: "retry", updatedAt: 400 }), 2).record?.feedbackAction).toBe("retry");
  });

  it("keeps an error only from a request not older than what is shown", () => {
    expect(failed(shown, "cloud: 读取 Agent Run 失败（HTTP 500）", 4).error).toBeNull();
    expect(failed(shown, "cloud: 读取 Agent Run 失败（HTTP 500）", 6).error).toBe("cloud: 读取 Agent Run 失败（HTTP 500）");
    expect(offer(failed(shown, "x", 6), record({ updatedAt: 201 }), 7).error).toBeNull();
  });
});

describe("what the cloud waits for", () => {
  it.each<[string, Partial<RunRecord>, string[]]>([
    [
      "an open question",
      { status: "awaiting_clarification", snapshot: { clarifications: [{ id: "q1", status: "pending", contextHash: "h", question: { question: "颜色？" } }] } },
      ["q1"],
    ],
    ["a question without status while the run waits for answers", { status: "awaiting_clarification", snapshot: { clarifications: [{ id: "q1", contextHash: "h", question: "颜色？" }] } }, ["q1"]],
    ["a question without status once the run moved on", { status: "running", snapshot: { clarifications: [{ id: "q1", contextHash: "h", question: "颜色？" }] } }, []],
    ["an answered question", { status: "awaiting_clarification", snapshot: { clarifications: [{ id: "q1", status: "answered" }] } }, []],
    ["questions of a cancelled run", { status: "cancelled", snapshot: { clarifications: [{ id: "q1", status: "pending" }] } }, []],
  ])("%s", (_n, patch, ids) => {
    expect(pendingClarifications(record(patch)).map((c) => c.id)).toEqual(ids);
  });

  it("reads the question, its advice and the context hash as given", () => {
    const [c] = pendingClarifications(
      record({ status: "awaiting_clarification", snapshot: { clarifications: [{ id: "q1", status: "pending", context_hash: " h1 ", question: { question: "主色？", recommendedAnswer: "暖橙色" } }] } }),
    );
    expect(c).toMatchObject({ question: "主色？", recommended: "暖橙色", contextHash: " h1 " });
  });

  it("lists pending plans only", () => {
    const r = record({ status: "awaiting_approval", snapshot: { approvals: [{ id: "a1", kind: "plan", status: "approved" }, { id: "a2", kind: "plan", status: "pending", proposal: { title: "三步" }, planned_tool_count: 3 }] } });
    expect(pendingApprovals(r).map((a) => [a.id, a.title, a.tools])).toEqual([["a2", "三步", 3]]);
  });
});

describe("the images a run shows", () => {
  const img = (id: string, role: string, extra: Record<string, unknown> = {}) => ({ id, role, mime: "image/png", ...extra });
  it.each<[string, Partial<RunRecord>, string[], string | null]>([
    ["stage and final images in order", { snapshot: { artifacts: [img("s", "stage_result"), img("f", "final_result"), img("x", "debug")] } }, ["s", "f"], "f"],
    ["hidden and non-image ones left out", { snapshot: { artifacts: [img("h", "final_result", { user_visible: false }), img("t", "final_result", { mime: "text/html" })] } }, [], null],
    [
      "the latest result selection decides",
      {
        snapshot: {
          artifacts: [img("a", "final_result"), img("b", "stage_result")],
          events: [
            { seq: 1, type: "result.ready", display_payload: { selectionVersion: 1, visibleArtifactIds: ["a"] } },
            { seq: 2, type: "result.ready", display_payload: { selectionVersion: 1, visibleArtifactIds: ["b"] } },
          ],
        },
      },
      ["b"],
      null,
    ],
    [
      "a layout run's rendered outputs, the full page as its result",
      { snapshot: { artifacts: [img("v", "viewport_screenshot"), img("p", "full_page_screenshot")], renderManifest: { outputs: [{ artifactId: "v", role: "viewport_screenshot" }, { artifactId: "p", role: "full_page_screenshot" }] } } },
      ["v", "p"],
      "p",
    ],
  ])("%s", (_n, patch, ids, final) => {
    const r = record(patch);
    expect(visibleArtifacts(r).map((a) => a.id)).toEqual(ids);
    expect(finalArtifact(r)?.id ?? null).toBe(final);
  });

  it.each<[string, Partial<RunRecord>, string]>([
    ["finished and not judged", { status: "succeeded", snapshot: { artifacts: [img("f", "final_result")] } }, "decide"],
    ["accepted", { status: "succeeded", feedbackAction: "accept" }, "ingest"],
    ["sent back", { status: "succeeded", feedbackAction: "retry" }, "retrying"],
    ["still running", { status: "running", snapshot: { artifacts: [img("f", "final_result")] } }, "none"],
  ])("a run %s", (_n, patch, verdict) => {
    expect(verdictOf(record(patch))).toBe(verdict);
  });
});

describe("the start's checks", () => {
  const draft = (patch: Partial<StartDraft> = {}): StartDraft => ({
    intent: "做一张海报",
    references: [],
    projectId: "P",
    threadId: "T",
    ratio: "",
    visualProfileId: null,
    mode: "design",
    html: DEFAULT_HTML,
    rewriteSource: "",
    ...patch,
  });
  const refs = (n: number) => Array.from({ length: n }, (_, i) => ({ assetId: `a${i}`, token: null }));
  it.each<[string, Partial<StartDraft>, string | null]>([
    ["a plain request", {}, null],
    ["no thread", { threadId: null }, "新 Agent Run 必须归属于项目画板中的创作线"],
    ["eight references", { references: refs(8) }, null],
    ["nine references", { references: refs(9) }, "Agent 最多处理 8 张参考图"],
    ["4000 Chinese characters", { intent: "海".repeat(4000) }, null],
    ["4001 characters", { intent: "海".repeat(4001) }, "Agent 意图须为 1–4000 个字符"],
    ["only spaces", { intent: " \n " }, "Agent 意图须为 1–4000 个字符"],
    ["a ratio with spaces", { ratio: " 16:9 " }, null],
    ["an unknown ratio", { ratio: "21:9" }, "Agent 画面比例无效"],
    ["a text rewrite with a reference", { mode: "rewrite", rewriteSource: "原文", references: refs(1) }, "文本改写需要 1–16000 字原文，不支持图片或视觉规范输入"],
    ["a blank text rewrite", { mode: "rewrite", rewriteSource: "  " }, "文本改写需要 1–16000 字原文，不支持图片或视觉规范输入"],
    ["a rewrite of 8000 characters beyond the BMP", { mode: "rewrite", rewriteSource: "𠀀".repeat(8000) }, null],
    ["a rewrite of 8001 of them", { mode: "rewrite", rewriteSource: "𠀀".repeat(8001) }, "文本改写需要 1–16000 字原文，不支持图片或视觉规范输入"],
    ["bad HTML options before a bad rewrite", { mode: "rewrite", rewriteSource: "", html: { ...DEFAULT_HTML, viewportWidth: 319 } }, "HTML 排版视口或背景参数无效"],
  ])("%s", (_n, patch, message) => {
    expect(checkStart(draft(patch))).toBe(message);
  });

  it.each<[string, Partial<typeof DEFAULT_HTML>, string | null]>([
    ["the defaults", {}, null],
    ["the widest and tallest", { viewportWidth: 2400, viewportHeight: 4000, deviceScaleFactor: 2 }, null],
    ["a scale of 3", { deviceScaleFactor: 3 }, "HTML 排版视口或背景参数无效"],
    ["a capitalised background", { background: "Opaque" }, "HTML 排版视口或背景参数无效"],
    ["a capitalised mode", { captureMode: "FULL_PAGE" }, "HTML 排版截图模式无效"],
    ["overlap 0 without slices", { captureMode: "viewport", overlap: 0 }, "非切片模式不能设置切片参数"],
    ["slices without height", { captureMode: "full_page_and_slices", overlap: 10 }, "切片模式必须设置切片高度"],
    ["slices of 200 without overlap", { captureMode: "full_page_and_slices", sliceHeight: 200 }, null],
    ["an overlap as high as the slice", { captureMode: "full_page_and_slices", sliceHeight: 200, overlap: 200 }, "HTML 排版切片参数无效"],
    ["an overlap of 201", { captureMode: "full_page_and_slices", sliceHeight: 4000, overlap: 201 }, "HTML 排版切片参数无效"],
  ])("HTML options: %s", (_n, patch, message) => {
    expect(checkHtml({ ...DEFAULT_HTML, ...patch })).toBe(message);
  });

  it("sends a rewrite without profile and the ratio trimmed", () => {
    const args = startArgs(draft({ mode: "rewrite", rewriteSource: " 原文 ", visualProfileId: "vp", ratio: " 3:4 " }), "T2");
    expect(args).toMatchObject({ threadId: "T2", visualProfileId: null, textRewrite: { source: " 原文 " }, ratio: "3:4" });
  });
});
