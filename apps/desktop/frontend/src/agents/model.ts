// A cloud agent run as the interface reads it: the stored record the back end
// answers, what its cloud snapshot says (steps, questions, plans, images, the
// step waiting for this machine), the checks the start command applies, and
// the panel's state, which only ever moves forward.
import type { CloudAgentRunRecord, CommandArgs, HtmlLayoutOptions } from "../bridge/commands.gen";

// The stored run as the back end answers it.
export type RunRecord = CloudAgentRunRecord;

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const text = (v: unknown): string | null => (typeof v === "string" && v.trim() ? v.trim() : null);
const arr = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);
const snap = (r: RunRecord): Obj => (isObj(r.snapshot) ? r.snapshot : {});

export function isRunRecord(v: unknown): v is RunRecord {
  return isObj(v) && typeof v.runId === "string" && typeof v.status === "string" && typeof v.updatedAt === "number";
}

// ---- statuses

const TERMINAL = new Set(["succeeded", "failed", "cancelled"]);
export const isTerminal = (status: string) => TERMINAL.has(status);

export type Tone = "running" | "waiting" | "done" | "failed" | "cancelled";

export function toneOf(status: string): Tone {
  if (status === "succeeded") return "done";
  if (status === "failed") return "failed";
  if (status === "cancelled" || status === "cancel_requested") return "cancelled";
  if (status.startsWith("awaiting_")) return "waiting";
  return "running";
}

// ---- the snapshot

export interface RunEvent {
  seq: number;
  type: string;
  step: string | null;
  progress: number | null;
  summary: string | null;
}

export interface Approval {
  id: string;
  kind: string;
  status: string;
  title: string | null;
  summary: string | null;
  credits: number;
  tools: number;
}

export interface Clarification {
  id: string;
  status: string;
  contextHash: string;
  question: string | null;
  recommended: string | null;
  options: string[];
}

export interface LocalTask {
  callId: string;
  provider: string;
  prompt: string;
  ratio: string | null;
}

export interface VisibleArtifact {
  id: string;
  role: string;
}

const SUMMARY_KEYS = ["summary", "message", "title", "goal", "rationale"];

export function eventsOf(r: RunRecord): RunEvent[] {
  const out: RunEvent[] = [];
  for (const e of arr(snap(r).events)) {
    if (!isObj(e) || typeof e.seq !== "number" || !text(e.type)) continue;
    const dp = isObj(e.display_payload) ? e.display_payload : {};
    const summary = SUMMARY_KEYS.map((k) => text(dp[k])).find((s) => s) ?? null;
    const progress = typeof e.progress === "number" ? Math.max(0, Math.min(100, e.progress)) : null;
    out.push({ seq: e.seq, type: text(e.type)!, step: text(e.step), progress, summary });
  }
  return out.sort((a, b) => a.seq - b.seq);
}

export function runInfo(r: RunRecord): { step: string | null; progress: number | null; credits: number | null } {
  const run = isObj(snap(r).run) ? (snap(r).run as Obj) : {};
  const progress = typeof run.progress === "number" ? Math.max(0, Math.min(100, run.progress)) : null;
  const credits = typeof run.actual_credits === "number" ? run.actual_credits : typeof run.budget_credits === "number" ? run.budget_credits : null;
  return { step: text(run.current_step), progress, credits };
}

// Pending: what the cloud still waits for. A question or plan without a
// status counts as open while the run waits for that kind of answer.
const OPEN = new Set(["pending", "open", "waiting", "awaiting_answer", "awaiting_decision"]);
const openWhile = (status: unknown, run: string, waiting: string) =>
  typeof status === "string" ? OPEN.has(status) : run === waiting;

export function approvalsOf(r: RunRecord): Approval[] {
  const out: Approval[] = [];
  for (const a of arr(snap(r).approvals)) {
    if (!isObj(a) || !text(a.id)) continue;
    const p = isObj(a.proposal) ? a.proposal : {};
    out.push({
      id: text(a.id)!,
      kind: text(a.kind) ?? "",
      status: text(a.status) ?? (r.status === "awaiting_approval" ? "pending" : ""),
      title: text(p.title),
      summary: text(p.summary),
      credits: typeof a.estimated_additional_credits === "number" ? a.estimated_additional_credits : 0,
      tools: typeof a.planned_tool_count === "number" ? a.planned_tool_count : 0,
    });
  }
  return out;
}

export function pendingApprovals(r: RunRecord): Approval[] {
  if (isTerminal(r.status)) return [];
  return approvalsOf(r).filter((a) => openWhile(a.status || undefined, r.status, "awaiting_approval"));
}

export function clarificationsOf(r: RunRecord): Clarification[] {
  const out: Clarification[] = [];
  for (const c of arr(snap(r).clarifications)) {
    if (!isObj(c) || !text(c.id)) continue;
    const q = c.question;
    const qo = isObj(q) ? q : {};
    const options = arr(qo.options ?? c.options)
      .map((o) => (isObj(o) ? text(o.label) ?? text(o.value) : text(o)))
      .filter((o): o is string => !!o);
    out.push({
      id: text(c.id)!,
      status: text(c.status) ?? "",
      // Passed back to the cloud exactly as it came.
      contextHash: typeof c.contextHash === "string" ? c.contextHash : typeof c.context_hash === "string" ? c.context_hash : "",
      question: typeof q === "string" ? text(q) : text(qo.question),
      recommended: text(qo.recommendedAnswer) ?? text(c.recommendedAnswer),
      options,
    });
  }
  return out;
}

export function pendingClarifications(r: RunRecord): Clarification[] {
  if (isTerminal(r.status)) return [];
  return clarificationsOf(r).filter((c) => openWhile(c.status || undefined, r.status, "awaiting_clarification"));
}

export function localTaskOf(r: RunRecord): LocalTask | null {
  const t = snap(r).pendingLocalTask;
  if (r.status !== "awaiting_local_task" || !isObj(t) || !text(t.callId)) return null;
  return { callId: text(t.callId)!, provider: text(t.provider) ?? "", prompt: text(t.prompt) ?? "", ratio: text(t.ratio) };
}

// The images the run shows, in the order the back end ingests them: the
// latest result selection when there is one, the rendered outputs of a
// layout run, else its stage and final images.
const HTML_SKILL = "lumenarch-html-layout-render";

function imageIndex(artifacts: unknown[]): Map<string, Obj> {
  const m = new Map<string, Obj>();
  for (const a of artifacts) if (isObj(a) && typeof a.id === "string" && !m.has(a.id)) m.set(a.id, a);
  return m;
}
const shown = (a: Obj) => a.user_visible !== false && typeof a.mime === "string" && a.mime.startsWith("image/") && typeof a.role === "string";

function outputsOf(r: RunRecord): unknown[] | null {
  const rm = snap(r).renderManifest;
  return isObj(rm) && Array.isArray(rm.outputs) ? rm.outputs : null;
}

export function visibleArtifacts(r: RunRecord): VisibleArtifact[] {
  const artifacts = arr(snap(r).artifacts);
  const index = imageIndex(artifacts);
  let latest: { seq: number; ids: unknown } | null = null;
  for (const e of arr(snap(r).events)) {
    if (!isObj(e) || e.type !== "result.ready" || !isObj(e.display_payload) || e.display_payload.selectionVersion !== 1) continue;
    const seq = typeof e.seq === "number" && e.seq >= 0 ? e.seq : 0;
    if (latest && seq < latest.seq) continue;
    latest = { seq, ids: e.display_payload.visibleArtifactIds };
  }
  if (latest && Array.isArray(latest.ids)) {
    const out: VisibleArtifact[] = [];
    for (const id of latest.ids) {
      const a = typeof id === "string" ? index.get(id) : undefined;
      if (a && shown(a)) out.push({ id: a.id as string, role: a.role as string });
    }
    return out;
  }
  const outputs = outputsOf(r);
  if (r.skillId === HTML_SKILL || outputs) {
    const out: VisibleArtifact[] = [];
    for (const o of outputs ?? []) {
      if (!isObj(o) || typeof o.artifactId !== "string" || typeof o.role !== "string") continue;
      const a = artifacts.find((x) => isObj(x) && x.id === o.artifactId && shown(x)) as Obj | undefined;
      if (a && a.role === o.role) out.push({ id: o.artifactId, role: o.role });
    }
    return out;
  }
  return artifacts
    .filter((a): a is Obj => isObj(a) && typeof a.id === "string" && ["stage_result", "final_result", "control_reference"].includes(a.role as string) && shown(a))
    .map((a) => ({ id: a.id as string, role: a.role as string }));
}

// The artifact the run names as its result.
export function finalArtifact(r: RunRecord): VisibleArtifact | null {
  const visible = visibleArtifacts(r);
  if (r.skillId === HTML_SKILL || outputsOf(r)) {
    return visible.find((a) => a.role === "full_page_screenshot") ?? visible.find((a) => a.role === "viewport_screenshot") ?? visible[0] ?? null;
  }
  return visible.find((a) => a.role === "final_result") ?? null;
}

// The back end's certificate that the whole group reached the library and
// the canvas.
export const groupIngested = (r: RunRecord) => isObj(snap(r)._lumenarchAgentIngestV1);

// What the user can do with a finished run.
export type Verdict = "decide" | "ingest" | "retrying" | "none";
export function verdictOf(r: RunRecord): Verdict {
  if (r.status !== "succeeded") return "none";
  if (r.feedbackAction === "accept") return "ingest";
  if (r.feedbackAction === "retry") return "retrying";
  return visibleArtifacts(r).length ? "decide" : "none";
}

// ---- the start form's checks, as the back end makes them

export const MAX_REFERENCES = 8;
export const MAX_INTENT = 4000;
export const MAX_ANSWER = 240;
export const MAX_FEEDBACK = 2000;
export const MAX_REWRITE = 16000;
export const RATIOS = ["1:1", "3:4", "4:3", "2:3", "3:2", "16:9", "9:16"];
export const CAPTURE_MODES = ["full_page", "viewport", "full_page_and_slices"] as const;
export const DEFAULT_HTML: HtmlLayoutOptions = {
  viewportWidth: 900,
  viewportHeight: 700,
  deviceScaleFactor: 1,
  captureMode: "full_page",
  sliceHeight: null,
  overlap: null,
  background: "opaque",
};

// Characters as the back end counts them (Unicode scalar values).
export const chars = (s: string) => [...s].length;

export const MESSAGES = {
  intent: "Agent 意图须为 1–4000 个字符",
  references: "Agent 最多处理 8 张参考图",
  placement: "新 Agent Run 必须归属于项目画板中的创作线",
  viewport: "HTML 排版视口或背景参数无效",
  sliceMissing: "切片模式必须设置切片高度",
  slices: "HTML 排版切片参数无效",
  noSlices: "非切片模式不能设置切片参数",
  mode: "HTML 排版截图模式无效",
  rewrite: "文本改写需要 1–16000 字原文，不支持图片或视觉规范输入",
  ratio: "Agent 画面比例无效",
  answer: "Agent 澄清答案无效",
  feedback: "Agent 反馈最多 2000 个字符",
} as const;

export function checkHtml(o: HtmlLayoutOptions): string | null {
  const okInt = (n: unknown) => typeof n === "number" && Number.isInteger(n);
  if (
    !okInt(o.viewportWidth) || o.viewportWidth < 320 || o.viewportWidth > 2400 ||
    !okInt(o.viewportHeight) || o.viewportHeight < 240 || o.viewportHeight > 4000 ||
    (o.deviceScaleFactor !== 1 && o.deviceScaleFactor !== 2) ||
    (o.background !== "opaque" && o.background !== "transparent")
  )
    return MESSAGES.viewport;
  const slice = o.sliceHeight ?? null;
  const overlap = o.overlap ?? null;
  if (o.captureMode === "full_page_and_slices") {
    if (slice === null) return MESSAGES.sliceMissing;
    const ov = overlap ?? 0;
    if (!okInt(slice) || !okInt(ov) || slice < 200 || slice > 4000 || ov < 0 || ov > 200 || ov >= slice) return MESSAGES.slices;
    return null;
  }
  if (o.captureMode === "full_page" || o.captureMode === "viewport") return slice === null && overlap === null ? null : MESSAGES.noSlices;
  return MESSAGES.mode;
}

export interface StartDraft {
  intent: string;
  references: { assetId: string; token: string | null }[];
  projectId: string | null;
  threadId: string | null; // "new": a thread made for the run
  ratio: string;
  visualProfileId: string | null;
  mode: "design" | "rewrite";
  html: HtmlLayoutOptions;
  rewriteSource: string;
}

// The first problem of a draft, in the order the back end finds it.
export function checkStart(d: StartDraft): string | null {
  if (!d.projectId || !d.threadId) return MESSAGES.placement;
  if (d.references.length > MAX_REFERENCES) return MESSAGES.references;
  const html = checkHtml(d.html);
  if (html) return html;
  if (d.mode === "rewrite") {
    const utf16 = d.rewriteSource.length;
    // The profile is not sent with a rewrite (startArgs), so it cannot refuse it.
    if (!d.rewriteSource.trim() || utf16 > MAX_REWRITE || d.references.length > 0) return MESSAGES.rewrite;
  }
  const ratio = d.ratio.trim();
  if (ratio && !RATIOS.includes(ratio)) return MESSAGES.ratio;
  const n = chars(d.intent.trim());
  if (n < 1 || n > MAX_INTENT) return MESSAGES.intent;
  return null;
}

export function startArgs(d: StartDraft, threadId: string): CommandArgs["cloud_agent_start"] {
  return {
    intentPrompt: d.intent,
    references: d.references.map((r) => ({ assetId: r.assetId, promptToken: r.token })),
    ratio: d.ratio.trim() || null,
    projectId: d.projectId,
    threadId,
    visualProfileId: d.mode === "rewrite" ? null : d.visualProfileId,
    htmlOptions: d.html,
    textRewrite: d.mode === "rewrite" ? { source: d.rewriteSource } : null,
  };
}

export function checkAnswer(answer: string): string | null {
  const n = chars(answer.trim());
  return n < 1 || n > MAX_ANSWER ? MESSAGES.answer : null;
}

export function checkFeedback(remark: string): string | null {
  return chars(remark.trim()) > MAX_FEEDBACK ? MESSAGES.feedback : null;
}

// ---- the panel's state

// Every answer that carries the run (a refresh, a steering command, a
// listing) is offered with the ticket of the request that fetched it. An
// answer older than the one shown is dropped: it was asked for earlier and
// the back end's clock has not moved past what is shown.
export interface RunState {
  record: RunRecord | null;
  ticket: number;
  error: string | null;
}

export const EMPTY_RUN: RunState = { record: null, ticket: 0, error: null };

export function offer(state: RunState, incoming: RunRecord, ticket: number): RunState {
  const cur = state.record;
  if (!cur || cur.runId !== incoming.runId) return { record: incoming, ticket, error: null };
  // A finished run is never shown as unfinished again.
  if (isTerminal(cur.status) && incoming.status !== cur.status) return state;
  const newer = incoming.updatedAt > cur.updatedAt || (incoming.updatedAt === cur.updatedAt && ticket > state.ticket);
  if (!newer) return state;
  return { record: incoming, ticket: Math.max(ticket, state.ticket), error: null };
}

export function failed(state: RunState, message: string, ticket: number): RunState {
  // A failure of a request older than what is shown says nothing of it.
  if (ticket < state.ticket) return state;
  return { ...state, error: message };
}
