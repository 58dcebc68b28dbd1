// Generation jobs as the interface follows them: from the job list, the
// progress events and the answers of the job command.
import type { JobRetry, JobState } from "../canvas/nodes";
import type { EventPayloads } from "../bridge";
import { m } from "../messages";
import { orphanJobId, orphanRetrieval, retrievalOf, type FinishedJob, type OrphanTask, type Retrieval } from "./data";

export type { JobRetry };

export interface Job extends JobState {
  id: string;
  provider: string;
  prompt: string;
  projectId?: string | null;
  threadId?: string | null;
  images: string[];
  // Taken up again after a restart, or found without its run.
  recovered?: boolean;
  orphan?: boolean;
  updatedAt: number;
  // How its unfetched result can be fetched still.
  retrieval?: Retrieval | null;
  // Its result is being fetched at the person's asking.
  fetching?: boolean;
}

// One item of the job list as the back end writes it.
export interface GenJobSummary {
  id: string;
  provider: string;
  status: string;
  prompt: string;
  submit_id: string | null;
  thread_id: string | null;
  project_id?: string | null;
  error?: string | null;
  // Present while the job's polls keep failing.
  poll_retry?: { attempt: number; reason: string; detail?: string | null; next_at: number } | null;
}

function retryOf(r: { attempt?: unknown; reason?: unknown; detail?: unknown; next_at?: unknown } | null | undefined): JobRetry | null {
  if (!r || typeof r.attempt !== "number" || r.attempt < 1) return null;
  return {
    attempt: r.attempt,
    reason: typeof r.reason === "string" ? r.reason : "",
    detail: typeof r.detail === "string" ? r.detail : null,
    nextAt: typeof r.next_at === "number" ? r.next_at : 0,
  };
}

// A provider's name as the person reads it: every cloud service is the cloud.
export function providerLabel(provider: string): string {
  const known = m.generation.providers[provider];
  if (known) return known;
  if (provider.startsWith("lumenarch-cloud")) return m.generation.providers["lumenarch-cloud"];
  return provider;
}

// The tool's own words inside a text that quotes its answer, such as
// ..."fail_reason":"内容审核未通过"...
const REASON = /"(fail_reason|fail_msg|error_msg|err_msg|reason)"\s*:\s*("(?:[^"\\]|\\.)*")/g;

export function toolReason(text: string): string | null {
  for (const hit of text.matchAll(REASON)) {
    try {
      const v: unknown = JSON.parse(hit[2]);
      if (typeof v === "string" && v.trim()) return v.trim();
    } catch {
      // a quoted value cut off by an excerpt says nothing whole
    }
  }
  return null;
}

// An error's first line is for the person; what follows is the detail. A
// text that carries the tool's reason is led by it, and kept whole below.
export function errorParts(text: string): { message: string; detail: string | null } {
  const reason = toolReason(text);
  if (reason) return { message: reason, detail: text };
  const at = text.indexOf("\n");
  if (at < 0) return { message: text, detail: null };
  return { message: text.slice(0, at), detail: text.slice(at + 1).trim() || null };
}

// "第 3 次重试：…" and when the next try comes.
export function retryLine(r: JobRetry): { line: string; next: string } {
  const at = new Date(r.nextAt);
  const clock = at.toLocaleTimeString("zh-CN", { hour: "2-digit", minute: "2-digit", second: "2-digit", hour12: false });
  return { line: m.generation.retrying.line(r.attempt, r.reason), next: m.generation.retrying.next(clock) };
}

export type JobEvent =
  | { type: "listed"; jobs: GenJobSummary[]; at: number }
  | { type: "submitted"; id: string; provider: string; prompt: string; projectId: string; threadId: string; at: number }
  | { type: "chunk"; payload: EventPayloads["codex://chunk"]; at: number }
  | { type: "answered"; id: string; at: number }
  | { type: "failed"; id: string; error: string; at: number }
  | { type: "dismissed"; id: string }
  | { type: "retrieving"; id: string; provider: string; prompt: string; projectId?: string | null; threadId?: string | null; at: number };

// How far a job has come, by the last thing it told.
const STAGE_PROGRESS: Record<string, number> = {
  queued: 5,
  started: 15,
  delta: 45,
  submit: 60,
  recover_started: 50,
  recover_polling: 75,
  done: 100,
};

// "orphaned": a remote task found without its job, nothing running here.
const FINISHED = new Set(["succeeded", "failed", "cancelled", "done", "completed", "orphaned"]);

export function isRunning(j: JobState): boolean {
  return !FINISHED.has(j.status);
}

// A cancelled run answers its command with this text.
export function isCancelText(text: string): boolean {
  return /已取消\s*$/.test(text);
}

export function reduceJobs(jobs: Map<string, Job>, e: JobEvent): Map<string, Job> {
  const next = new Map(jobs);
  const base = (id: string): Job =>
    next.get(id) ?? { id, status: "queued", provider: "", prompt: "", images: [], progress: STAGE_PROGRESS.queued, stage: m.generation.stage.queued, updatedAt: 0 };
  switch (e.type) {
    case "listed": {
      for (const s of e.jobs) {
        const j = base(s.id);
        const fresh = !jobs.has(s.id);
        // A job the list holds that this window never started was there
        // before it: taken up again, or left without its run.
        next.set(s.id, {
          ...j,
          provider: s.provider,
          prompt: s.prompt,
          status: j.status === "queued" || fresh ? s.status : j.status,
          threadId: s.thread_id,
          projectId: s.project_id ?? j.projectId,
          error: s.error ?? j.error,
          retry: retryOf(s.poll_retry),
          recovered: j.recovered || (fresh && !!s.submit_id),
          orphan: j.orphan || (fresh && !s.submit_id && (s.status === "running" || s.status === "queued")),
          updatedAt: Math.max(j.updatedAt, e.at),
        });
      }
      return next;
    }
    case "submitted":
      next.set(e.id, {
        ...base(e.id),
        status: "queued",
        provider: e.provider,
        prompt: e.prompt,
        projectId: e.projectId,
        threadId: e.threadId,
        progress: STAGE_PROGRESS.queued,
        stage: m.generation.stage.queued,
        error: null,
        updatedAt: e.at,
      });
      return next;
    case "chunk": {
      const id = typeof e.payload.job_id === "string" ? e.payload.job_id : null;
      const kind = typeof e.payload.kind === "string" ? e.payload.kind : null;
      if (!id || !kind) return jobs;
      const j = base(id);
      const text = (k: string) => (typeof e.payload[k] === "string" ? (e.payload[k] as string) : "");
      const progress = Math.max(j.progress ?? 0, STAGE_PROGRESS[kind] ?? j.progress ?? 0);
      const upd: Partial<Job> = { updatedAt: e.at };
      switch (kind) {
        case "started":
          Object.assign(upd, { status: "running", progress, stage: m.generation.stage.started });
          break;
        case "delta":
          Object.assign(upd, { status: "running", progress, stage: text("text").trim().slice(0, 120) || m.generation.stage.started });
          break;
        case "submit":
          Object.assign(upd, { status: "running", progress, stage: m.generation.stage.submitted });
          break;
        case "recover_started":
          // A fetch the person asked for is no recovery after a restart.
          Object.assign(upd, { status: "running", progress, stage: m.generation.stage.recovering, recovered: !j.fetching, prompt: text("prompt") || j.prompt, provider: text("provider") || j.provider });
          break;
        case "recover_polling":
          Object.assign(upd, { status: "running", progress, stage: text("message") || m.generation.stage.recovering });
          break;
        case "poll_retry":
          Object.assign(upd, { status: "running", retry: retryOf(e.payload as Parameters<typeof retryOf>[0]) });
          break;
        case "poll_resumed":
          Object.assign(upd, { retry: null });
          break;
        case "done":
          Object.assign(upd, {
            status: "succeeded",
            retry: null,
            progress: 100,
            stage: m.generation.stage.done,
            images: Array.isArray(e.payload.images) ? (e.payload.images as unknown[]).filter((x): x is string => typeof x === "string") : j.images,
          });
          break;
        case "error":
          Object.assign(upd, { status: "failed", error: text("message"), stage: null, retry: null });
          break;
        default:
          return jobs;
      }
      next.set(id, { ...j, ...upd });
      return next;
    }
    case "answered": {
      const j = base(e.id);
      next.set(e.id, { ...j, status: "succeeded", progress: 100, stage: m.generation.stage.done, retry: null, updatedAt: e.at });
      return next;
    }
    case "failed": {
      const j = base(e.id);
      const cancelled = isCancelText(e.error);
      next.set(e.id, { ...j, status: cancelled ? "cancelled" : "failed", error: cancelled ? null : e.error, stage: null, retry: null, updatedAt: e.at });
      return next;
    }
    case "dismissed":
      next.delete(e.id);
      return next;
    case "retrieving": {
      const j = base(e.id);
      next.set(e.id, {
        ...j,
        provider: j.provider || e.provider,
        prompt: j.prompt || e.prompt,
        projectId: j.projectId ?? e.projectId,
        threadId: j.threadId ?? e.threadId,
        status: "running",
        progress: STAGE_PROGRESS.recover_started,
        stage: m.generation.stage.recovering,
        error: null,
        retry: null,
        retrieval: null,
        retrievable: false,
        orphan: false,
        recovered: false,
        fetching: true,
        updatedAt: e.at,
      });
      return next;
    }
  }
}

// The jobs the panel and the cards show: those this window follows, the
// stopped ones whose result can still be fetched, and the image tool's
// tasks that no job knows. A job that is running has nothing to fetch.
export function withFinished(jobs: Map<string, Job>, finished: readonly FinishedJob[], orphans: readonly OrphanTask[]): Map<string, Job> {
  const out = new Map(jobs);
  for (const f of finished) {
    const r = retrievalOf(f);
    const live = out.get(f.id);
    if (live) {
      if (isRunning(live)) continue;
      out.set(f.id, { ...live, record: f, retrieval: r, retrievable: !!r });
    } else if (r) {
      out.set(f.id, {
        id: f.id,
        status: f.status,
        provider: f.provider,
        prompt: f.prompt,
        projectId: f.project_id,
        threadId: f.thread_id,
        error: f.error,
        images: [],
        updatedAt: 0,
        record: f,
        retrieval: r,
        retrievable: true,
      });
    }
  }
  for (const o of orphans) {
    const id = orphanJobId(o.submit_id);
    if (out.has(id)) continue;
    out.set(id, { id, status: "orphaned", provider: "jimeng", prompt: o.prompt, images: [], updatedAt: 0, orphan: true, retrieval: orphanRetrieval(o), retrievable: true });
  }
  return out;
}
