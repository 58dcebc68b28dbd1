// The cloud agent screen's calls and query keys: the runs this machine
// started, the references and threads the start form offers, a run's
// previews and the ingest of its images. The event table (bridge/events.ts)
// reads these keys, so this module does not import it.
import { useQuery, type QueryClient } from "@tanstack/react-query";
import { EVENT, invoke, listen, type AssetRecord, type CommandAnswers, type CommandArgs, type CommandName, type DownloadedArtifact } from "../bridge";
import { fetchProfiles, sharedKeys } from "../ui/shared";
import { isRunRecord, startArgs, type RunRecord, type StartDraft } from "./model";

export const agentKeys = {
  all: ["agents"] as const,
  runs: ["agents", "runs"] as const,
  latest: ["agents", "latest"] as const,
  refs: (ids: readonly string[]) => ["agents", "refs", ids.join(",")] as const,
  threads: (projectId: string | null) => ["agents", "threads", projectId] as const,
  preview: (runId: string, artifactId: string) => ["agents", "preview", runId, artifactId] as const,
};

export function useRuns() {
  return useQuery({
    queryKey: agentKeys.runs,
    queryFn: async () => {
      const v = await invoke("cloud_agent_list");
      return Array.isArray(v) ? v.filter(isRunRecord) : [];
    },
  });
}

// The newest run alone: it is there before the whole list is read and its
// canvas cards repaired.
export function useLatestRun() {
  return useQuery({
    queryKey: agentKeys.latest,
    queryFn: async () => {
      const v = await invoke("cloud_agent_latest");
      return isRunRecord(v) ? v : null;
    },
  });
}

// The run as the cloud has it now.
export function readRun(runId: string): Promise<RunRecord> {
  return invoke("cloud_agent_get", { runId });
}

// The run as stored here, which asks the cloud nothing.
export async function storedRun(runId: string): Promise<RunRecord | undefined> {
  const list = await invoke("cloud_agent_list");
  return Array.isArray(list) ? list.find((r) => isRunRecord(r) && r.runId === runId) : undefined;
}

// Told when the run changed in another window (the canvas).
export function onRunChanged(runId: string, changed: () => void): () => void {
  return listen(EVENT.creativeChanged, (payload) => {
    if (payload?.runId === runId) changed();
  });
}

// The commands that steer a run; each answers the run.
export type RunCommand = Extract<
  CommandName,
  | "cloud_agent_get"
  | "cloud_agent_answer_clarification"
  | "cloud_agent_decide_approval"
  | "cloud_agent_feedback"
  | "cloud_agent_cancel"
  | "cloud_agent_execute_local_task"
>;

// The arguments of a command picked by a type parameter do not narrow to
// invoke's own rest parameters; the answer keeps the table's type.
export function steer<C extends RunCommand>(cmd: C, args: CommandArgs[C]): Promise<CommandAnswers[C]> {
  return (invoke as (c: C, a: CommandArgs[C]) => Promise<CommandAnswers[C]>)(cmd, args);
}

// A run just started heads the list and is the newest, before any reread.
export function takeStarted(qc: QueryClient, r: RunRecord): void {
  qc.setQueryData<RunRecord[]>(agentKeys.runs, (old) => [r, ...(old ?? []).filter((x) => x.runId !== r.runId)]);
  qc.setQueryData(agentKeys.latest, r);
}

// The library assets a run refers to, in one read; none asks nothing.
export function useReferences(ids: readonly string[]) {
  return useQuery({
    queryKey: agentKeys.refs(ids),
    queryFn: () => (ids.length ? invoke("get_assets_by_ids", { assetIds: [...ids] }) : Promise.resolve([] as AssetRecord[])),
  });
}

export function useConfirmedProfiles() {
  return useQuery({
    queryKey: sharedKeys.profiles,
    queryFn: () => fetchProfiles(),
    select: (list) => list.filter((p) => p.status === "confirmed"),
  });
}

// The project's threads a run may land on: the ones not archived.
export function useThreads(projectId: string | null) {
  return useQuery({
    queryKey: agentKeys.threads(projectId),
    enabled: !!projectId,
    queryFn: async () => {
      const snap = await invoke("project_canvas_get", { projectId: projectId! });
      return (snap.threads ?? []).filter((x) => x.archivedAt == null);
    },
  });
}

function newThreadId(): string {
  const c = globalThis.crypto;
  return "t-" + (typeof c?.randomUUID === "function" ? c.randomUUID() : Date.now().toString(36) + Math.random().toString(36).slice(2));
}

// A thread made for the run; its id. The project's threads are read again.
export async function createThread(qc: QueryClient, projectId: string, title: string): Promise<string> {
  const id = newThreadId();
  await invoke("project_thread_create", { value: { id, projectId, title, origin: "direct" } });
  void qc.invalidateQueries({ queryKey: agentKeys.threads(projectId) });
  return id;
}

export async function startRun(draft: StartDraft, threadId: string): Promise<RunRecord> {
  const r = await invoke("cloud_agent_start", startArgs(draft, threadId));
  if (!isRunRecord(r)) throw new Error("cloud_agent_start");
  return r;
}

// A picture of the run, downloaded once: its file does not change.
export function usePreview(runId: string, artifactId: string, final: boolean) {
  return useQuery<DownloadedArtifact>({
    queryKey: agentKeys.preview(runId, artifactId),
    staleTime: Infinity,
    retry: false,
    queryFn: async () => await invoke(final ? "cloud_agent_preview_final" : "cloud_agent_preview_artifact", { runId, artifactId }),
  });
}

// The run's images into the library: only the final one, when named.
export async function ingestRun(runId: string, only?: string): Promise<AssetRecord[]> {
  return only ? [await invoke("cloud_agent_ingest_final", { runId, artifactId: only })] : await invoke("cloud_agent_ingest_artifacts", { runId });
}
