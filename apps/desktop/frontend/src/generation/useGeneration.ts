// Starting, following, cancelling and retrying generation jobs.
import { useCallback, useEffect, useMemo, useReducer, useRef } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { errorText, invoke, listen, EVENT } from "../bridge";
import { newId } from "../canvas/model";
import { fetchProfiles, sharedKeys } from "../ui/shared";
import { fetchFinished, genKeys, orphanJobId, retrieve, type FinishedJob, type OrphanTask } from "./data";
import { reduceJobs, withFinished, type Job, type JobEvent } from "./jobs";
import { cloudReadiness, imagesApiRequest, jobRequest, toolReadiness, type ComposerState, type Place, type ProviderId, type Readiness } from "./rules";

export const GEN_EVENTS = {
  chunk: EVENT.codexChunk,
  healthChanged: EVENT.codexHealthChanged,
  authChanged: EVENT.cloudAuthChanged,
  creativeChanged: EVENT.creativeChanged,
} as const;

export interface ProfileChoice {
  id: string;
  name: string;
  version: number;
  status: string;
}

// The visual profiles a job may follow: the confirmed ones of the shared list.
export function useConfirmedProfiles() {
  return useQuery({
    queryKey: sharedKeys.profiles,
    queryFn: () => fetchProfiles(),
    select: (list: ProfileChoice[]) => list.filter((p) => p.status === "confirmed"),
    retry: false,
  });
}

// Each provider's state from the shared health and account queries, which
// the root keeps current.
export function useReadiness(): Record<ProviderId, Readiness> {
  const codex = useQuery({ queryKey: sharedKeys.codexHealth, queryFn: () => invoke("codex_health"), retry: false });
  const dreamina = useQuery({ queryKey: sharedKeys.dreaminaHealth, queryFn: () => invoke("dreamina_health", { force: false }), retry: false });
  const cloud = useQuery({ queryKey: sharedKeys.account, queryFn: () => invoke("cloud_auth_snapshot"), retry: false });
  return {
    codex: codex.isError ? "unavailable" : toolReadiness(codex.data),
    jimeng: dreamina.isError ? "unavailable" : toolReadiness(dreamina.data),
    "lumenarch-cloud": cloud.isError ? "unavailable" : cloudReadiness(cloud.data),
    // The images interface reads its key from the environment; only a run
    // tells whether it is there.
    "images-api": "unknown",
  };
}

export interface Generation {
  jobs: Map<string, Job>;
  start(s: ComposerState, place: Place): Promise<string | null>;
  cancel(jobId: string): void;
  retry(jobId: string, anchorNodeId?: string): void;
  dismiss(jobId: string): void;
  canRetry(jobId: string): boolean;
  // Fetches the result of a stopped job or of a remote task without one.
  retrieve(jobId: string): void;
  // The jobs of the task queue that have ended, newest first.
  finished: FinishedJob[];
  // The assets a request of the images interface made.
  onImagesApiResult?: (ids: string[], s: ComposerState) => void;
}

export function useGeneration(opts: { onDirectResult?(ids: string[], s: ComposerState, place: Place): void; onError?(text: string): void } = {}): Generation {
  const [own, dispatch] = useReducer((j: Map<string, Job>, e: JobEvent) => reduceJobs(j, e), new Map<string, Job>());
  const qc = useQueryClient();
  const finished = useQuery({ queryKey: genKeys.recent, queryFn: fetchFinished, retry: false });
  const orphans = useQuery<OrphanTask[]>({ queryKey: genKeys.orphans, queryFn: () => [], initialData: [], staleTime: Infinity });
  const jobs = useMemo(() => withFinished(own, finished.data ?? [], orphans.data), [own, finished.data, orphans.data]);
  const jobsRef = useRef(jobs);
  jobsRef.current = jobs;
  const requests = useRef(new Map<string, { s: ComposerState; place: Place }>());
  const opt = useRef(opts);
  opt.current = opts;

  // The running jobs, and with `ended` the finished ones too.
  const refreshList = useCallback((ended = true) => {
    if (ended) void qc.invalidateQueries({ queryKey: genKeys.recent });
    invoke("list_gen_jobs").then(
      (list) => dispatch({ type: "listed", jobs: Array.isArray(list) ? list : [], at: Date.now() }),
      () => {},
    );
  }, [qc]);

  useEffect(() => {
    refreshList(false);
    const offs = [
      listen(GEN_EVENTS.chunk, (p) => {
        if (!p) return;
        dispatch({ type: "chunk", payload: p, at: Date.now() });
        // A job that ended has its row to read again.
        if (p.kind === "done" || p.kind === "error") void qc.invalidateQueries({ queryKey: genKeys.recent });
      }),
    ];
    return () => offs.forEach((o) => o());
  }, [refreshList, qc]);

  const run = useCallback(async (jobId: string, s: ComposerState, place: Place, retry?: { anchorNodeId?: string }) => {
    requests.current.set(jobId, { s, place });
    dispatch({ type: "submitted", id: jobId, provider: s.provider, prompt: s.prompt, projectId: place.projectId, threadId: place.threadId, at: Date.now() });
    try {
      if (s.provider === "images-api") {
        const ids = await invoke("openai_spike_generate_image", imagesApiRequest(s));
        dispatch({ type: "answered", id: jobId, at: Date.now() });
        opt.current.onDirectResult?.(Array.isArray(ids) ? ids : [], s, place);
      } else {
        // The command answers when the job has ended and its results are filed.
        await invoke("codex_create_image", jobRequest(s, place, jobId, retry));
        dispatch({ type: "answered", id: jobId, at: Date.now() });
      }
    } catch (e) {
      dispatch({ type: "failed", id: jobId, error: errorText(e), at: Date.now() });
    } finally {
      refreshList();
    }
  }, [refreshList]);

  const start = useCallback(async (s: ComposerState, place: Place) => {
    const id = newId("job");
    void run(id, s, place);
    return id;
  }, [run]);

  return {
    jobs,
    start,
    cancel: (id) => void invoke("cancel_codex_create", { jobId: id }).catch((e) => opt.current.onError?.(errorText(e))),
    retry: (id, anchorNodeId) => {
      const r = requests.current.get(id);
      if (!r) return;
      dispatch({ type: "dismissed", id });
      void run(newId("job"), r.s, r.place, { anchorNodeId });
    },
    canRetry: (id) => requests.current.has(id),
    dismiss: (id) => {
      dispatch({ type: "dismissed", id });
      if (jobsRef.current.get(id)?.status === "orphaned") {
        qc.setQueryData<OrphanTask[]>(genKeys.orphans, (list) => (list ?? []).filter((o) => orphanJobId(o.submit_id) !== id));
        return;
      }
      // Gone at once, not shown again from the list read before.
      qc.setQueryData<FinishedJob[]>(genKeys.recent, (list) => list?.filter((f) => f.id !== id));
      void invoke("dismiss_gen_job", { jobId: id }).then(() => qc.invalidateQueries({ queryKey: genKeys.recent }), () => {});
    },
    retrieve: (id) => {
      const j = jobsRef.current.get(id);
      const r = j?.retrieval;
      if (!j || !r) return;
      dispatch({ type: "retrieving", id, provider: j.provider, prompt: j.prompt, projectId: j.projectId, threadId: j.threadId, at: Date.now() });
      retrieve(r).then(
        () => refreshList(),
        (e) => {
          dispatch({ type: "failed", id, error: errorText(e), at: Date.now() });
          refreshList();
        },
      );
    },
    finished: finished.data ?? [],
  };
}
