// Local classification as the interface sees it: the status of the back
// end's one run (install or classification), its labels and examples.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect } from "react";
import { EVENTS, invoke, listen, EVENT } from "../bridge";
import { refreshAfter } from "../bridge/events";
import { SETTINGS_QUERY } from "./form";

export interface ClassifiedItem {
  id: string;
  name: string;
  thumb_path: string | null;
  position: number;
}

export interface ClassificationStatus {
  supported: boolean;
  installed: boolean;
  enabled: boolean;
  busy: boolean;
  phase: string;
  done: number;
  total: number;
  failed: number;
  download_done: number;
  download_total: number;
  message: string;
  last_error: string;
  current_asset: ClassifiedItem | null;
  model: string;
  acceleration: string;
  vector_supported: boolean;
  vector_installed: boolean;
}

export interface LocalLabel {
  id: string;
  name: string;
  description: string;
  enabled: boolean;
  count: number;
  has_examples: boolean;
}

export const PROGRESS_EVENT = EVENT.localClassificationProgress;
export const STATUS_QUERY = ["local_classification_status"] as const;
export const LABELS_QUERY = ["local_classification_labels"] as const;

// A progress event carries the run's status; what only the status query
// knows (platform, pack, switch, vector model) stays from the last query.
export function mergeProgress(known: ClassificationStatus | undefined, event: ClassificationStatus): ClassificationStatus {
  if (!known) return event;
  return {
    ...event,
    supported: known.supported,
    installed: known.installed,
    enabled: known.enabled,
    vector_supported: known.vector_supported,
    vector_installed: known.vector_installed,
    download_total: event.download_total || known.download_total,
  };
}

// What the model pack part of the page shows. `installRun` says whether the
// run the status describes is an install run.
export type PackView =
  | { kind: "unsupported" }
  | { kind: "installed" }
  | { kind: "missing"; size: number }
  | { kind: "installing"; done: number; total: number; message: string; stopping: boolean }
  | { kind: "refused"; message: string; size: number }
  | { kind: "failed"; message: string; size: number }
  | { kind: "stopped"; message: string; size: number };

// The refusal of a download whose file has no digest built in.
export function isDigestRefusal(message: string): boolean {
  return message.includes("的固定校验值");
}

export function packView(s: ClassificationStatus, installRun: boolean, stopAsked: boolean): PackView {
  if (installRun && s.busy)
    return { kind: "installing", done: s.download_done, total: s.download_total, message: s.message, stopping: stopAsked };
  if (!s.supported) return { kind: "unsupported" };
  if (s.installed) return { kind: "installed" };
  const size = s.download_total;
  if (installRun && s.phase === "error")
    return isDigestRefusal(s.message) ? { kind: "refused", message: s.message, size } : { kind: "failed", message: s.message, size };
  if (installRun && s.phase === "stopped") return { kind: "stopped", message: s.message, size };
  return { kind: "missing", size };
}

// The share of the current file downloaded, 0–1, or null when unknown.
export function downloadShare(v: PackView): number | null {
  if (v.kind !== "installing" || v.total <= 0) return null;
  return Math.min(1, v.done / v.total);
}

export function useClassificationStatus() {
  const client = useQueryClient();
  const status = useQuery({ queryKey: STATUS_QUERY, queryFn: () => invoke("local_classification_status") });
  useEffect(
    () =>
      listen(PROGRESS_EVENT, (event) => {
        if (!event || typeof event !== "object") return;
        client.setQueryData<ClassificationStatus>(STATUS_QUERY, (known) => mergeProgress(known, event));
        // A run's end may have changed the pack, the switch and the tags of
        // the whole library: every screen reads afresh when it shows again.
        if (!event.busy) {
          void refreshAfter(client, EVENT.libraryAssetsChanged);
          for (const queryKey of [STATUS_QUERY, LABELS_QUERY, SETTINGS_QUERY]) void client.invalidateQueries({ queryKey });
        }
      }),
    [client],
  );
  return status;
}

export function useLabels() {
  const client = useQueryClient();
  const labels = useQuery({ queryKey: LABELS_QUERY, queryFn: () => invoke("local_classification_labels") });
  useEffect(() => listen(EVENTS.assetsChanged, () => void client.invalidateQueries({ queryKey: LABELS_QUERY })), [client]);
  return labels;
}

export async function markExamples(tagId: string, assetIds: string[], positive: boolean): Promise<void> {
  await invoke("local_classification_example", { tagId, assetIds, positive });
}
