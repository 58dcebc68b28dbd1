// The generation panel's keys and calls for finished jobs: the jobs of the
// task queue that have ended, fetching a result that was not fetched, the
// cost of an image-tool task and resuming a Codex conversation.
import { useQuery } from "@tanstack/react-query";
import { invoke, type CommandArgs } from "../bridge";
import type { Reference } from "./rules";

export const genKeys = {
  all: ["gen"] as const,
  recent: ["gen", "recent"] as const,
  // An asset's history as one project's composer reads it; `all` every one.
  history: Object.assign((assetId: string, projectId: string) => ["gen", "history", assetId, projectId] as const, {
    all: ["gen", "history"] as const,
  }),
  credit: (submitId: string) => ["gen", "credit", submitId] as const,
  videoModels: (kind: string) => ["gen", "video-models", kind] as const,
  // Found by the start-up scan; the event carries them, nothing lists them again.
  orphans: ["gen", "orphans"] as const,
};

// A finished job as the recent-session list writes it.
export interface FinishedJob {
  id: string;
  media: string;
  provider: string;
  status: string;
  prompt: string;
  error: string | null;
  submit_id: string | null;
  session_id: string | null;
  turn_key: string | null;
  project_id: string | null;
  thread_id: string | null;
}

// A remote task of the image tool that no job of the library knows.
export interface OrphanTask {
  submit_id: string;
  prompt: string;
  gen_task_type: string;
  gen_status: string;
}

const text = (v: unknown): string | null => (typeof v === "string" ? v : null);

function finishedJob(v: unknown): FinishedJob | null {
  if (!v || typeof v !== "object") return null;
  const r = v as Record<string, unknown>;
  const id = text(r.id);
  if (!id) return null;
  return {
    id,
    media: text(r.media) ?? "image",
    provider: text(r.provider) ?? "",
    status: text(r.status) ?? "",
    prompt: text(r.prompt) ?? "",
    error: text(r.error),
    submit_id: text(r.submit_id),
    session_id: text(r.session_id),
    turn_key: text(r.turn_key),
    project_id: text(r.project_id),
    thread_id: text(r.thread_id),
  };
}

export async function fetchFinished(): Promise<FinishedJob[]> {
  const v = await invoke("recent_gen_sessions", { limit: 50 });
  return (Array.isArray(v) ? v : []).map(finishedJob).filter((j): j is FinishedJob => j !== null);
}

export function orphansOf(payload: unknown): OrphanTask[] {
  if (!Array.isArray(payload)) return [];
  const out: OrphanTask[] = [];
  for (const o of payload) {
    if (!o || typeof o !== "object") continue;
    const r = o as Record<string, unknown>;
    const submit = text(r.submit_id);
    if (!submit) continue;
    out.push({ submit_id: submit, prompt: text(r.prompt) ?? "", gen_task_type: text(r.gen_task_type) ?? "", gen_status: text(r.gen_status) ?? "" });
  }
  return out;
}

// The job an orphan's retrieval files its result under.
export const orphanJobId = (submitId: string) => `orphan-${submitId}`;

export type Retrieval =
  | { cmd: "recover_cloud_video"; jobId: string }
  | { cmd: "jimeng_retrieve_orphan"; submitId: string; prompt: string; jobId?: string };

const stopped = (status: string) => status === "failed" || status === "cancelled";
const isCloud = (provider: string) => provider.startsWith("lumenarch-cloud");
const isDreamina = (provider: string) => provider === "jimeng" || provider === "dreamina";

// How the result of a stopped job can still be fetched, if it can: a cloud
// video by its job, an image-tool video by its remote task.
export function retrievalOf(j: FinishedJob): Retrieval | null {
  if (!stopped(j.status) || j.media !== "video") return null;
  if (isCloud(j.provider) && j.turn_key) return { cmd: "recover_cloud_video", jobId: j.id };
  if (isDreamina(j.provider) && j.submit_id) return { cmd: "jimeng_retrieve_orphan", submitId: j.submit_id, prompt: j.prompt, jobId: j.id };
  return null;
}

export function orphanRetrieval(o: OrphanTask): Retrieval {
  return { cmd: "jimeng_retrieve_orphan", submitId: o.submit_id, prompt: o.prompt };
}

// Starts the fetch; its progress and outcome come as the job's events.
export async function retrieve(r: Retrieval): Promise<void> {
  if (r.cmd === "recover_cloud_video") await invoke("recover_cloud_video", { jobId: r.jobId });
  else await invoke("jimeng_retrieve_orphan", { submitId: r.submitId, prompt: r.prompt, ...(r.jobId ? { jobId: r.jobId } : {}) });
}

// The credits a finished task of the image tool cost; null when the tool
// does not say.
export async function taskCredit(submitId: string): Promise<number | null> {
  const v = await invoke("dreamina_task_credit", { submitId });
  return typeof v === "number" && Number.isFinite(v) ? v : null;
}

export async function openCodexSession(sessionId: string): Promise<void> {
  await invoke("open_codex_session", { sessionId });
}

export const isCodex = (provider: string) => provider === "codex" || provider === "codex-cli";

// Finished tasks of the image tool that made something have a cost to show.
export function creditSubmitId(j: FinishedJob): string | null {
  return j.status === "done" && isDreamina(j.provider) && j.submit_id ? j.submit_id : null;
}

// A Codex job that ended leaves a conversation one can go on with.
export function codexSessionOf(j: FinishedJob): string | null {
  return isCodex(j.provider) && j.session_id && j.status !== "running" && j.status !== "queued" ? j.session_id : null;
}

// The generation turns that made an asset, for the composer's history.
export function useHistory(assetId: string, projectId: string) {
  return useQuery({
    queryKey: genKeys.history(assetId, projectId),
    queryFn: () => invoke("generation_history", { assetId, projectId }),
  });
}

// The models the installed image tool lists for a video mode.
export function useVideoModels(kind: CommandArgs["dreamina_video_models"]["kind"], enabled: boolean) {
  return useQuery({
    queryKey: genKeys.videoModels(kind),
    queryFn: async () => await invoke("dreamina_video_models", { kind }),
    enabled,
    staleTime: 5 * 60_000,
    retry: false,
  });
}

// The stored pictures among the given assets, as references of a request.
export async function referencesOf(assetIds: string[]): Promise<Reference[]> {
  const records = await invoke("get_assets_by_ids", { assetIds });
  return records.filter((a) => a.store_path).map((a) => ({ path: a.store_path!, assetId: a.id, name: a.name }));
}
