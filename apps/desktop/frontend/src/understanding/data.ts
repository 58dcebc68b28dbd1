// The calls, events and query keys of an asset's understanding: its
// describe and prompt jobs, the prompts written for it, the captions they
// leave, and the automatic naming of new assets.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useState, useSyncExternalStore } from "react";
import { EVENT, invoke, listen } from "../bridge";
import { keys as libraryKeys } from "../library/keys";
import { Jobs, type JobKind } from "./jobs";

export const UNDERSTANDING_EVENTS = {
  autoActive: EVENT.codexAutoActive,
} as const;

// The inspector reads an asset's captions and prompts by the same keys.
export const understandingKeys = {
  analyses: libraryKeys.analyses,
  prompts: libraryKeys.prompts,
};

export const jobs = new Jobs({
  describe: async (a) => await invoke("codex_describe_asset", a),
  cancel: async (jobId) => void (await invoke("cancel_codex_describe", { jobId })),
  // The written prompt describes the picture it was made from.
  prompt: async ({ assetId }) => await invoke("codex_generate_prompt_for_asset", { assetId, role: "desc" }),
});

export function useJob(kind: JobKind, assetId: string) {
  return useSyncExternalStore(jobs.subscribe, () => jobs.get(kind, assetId));
}

// The asset's two jobs and the prompts written for it.
export function useUnderstanding(assetId: string) {
  const qc = useQueryClient();
  const describe = useJob("describe", assetId);
  const prompt = useJob("prompt", assetId);
  const prompts = useQuery({
    queryKey: understandingKeys.prompts(assetId),
    queryFn: async () => await invoke("list_prompts_by_asset", { assetId }),
  });

  // Captions, written here or elsewhere (a describe of another window, the
  // naming of a new asset), are read again through the event table; a
  // written prompt has no event.
  useEffect(() => {
    if (prompt?.phase === "done") void qc.invalidateQueries({ queryKey: understandingKeys.prompts(assetId) });
  }, [prompt, assetId, qc]);

  const written = (prompts.data ?? []).filter((l) => l.prompt.kind === "generated");
  const newest = prompt?.phase === "done" ? written.find((l) => l.prompt.id === prompt.result) : written[written.length - 1];
  return { describe, prompt, newest };
}

// How many new assets are being named now, from the back end's count.
export function useAutoNamingCount(): number {
  const [count, setCount] = useState(0);
  useEffect(() => listen(UNDERSTANDING_EVENTS.autoActive, (n) => setCount(typeof n === "number" && n > 0 ? n : 0)), []);
  return count;
}
