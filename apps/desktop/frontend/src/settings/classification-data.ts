// The local classification page's calls, events and query keys: the status
// of the back end's run, the labels, and what the page starts and stops.
import { useQuery, useQueryClient, type QueryClient } from "@tanstack/react-query";
import { useEffect } from "react";
import { EVENT, invoke, listen } from "../bridge";
import { refreshAfter } from "../bridge/events";
import { classificationKeys, mergeProgress, RunKind, type ClassificationStatus, type LocalLabel } from "./classification";
import { SETTINGS_QUERY } from "./form";

export const PROGRESS_EVENT = EVENT.localClassificationProgress;

export { classificationKeys };

export const runKind = new RunKind();

export function useClassificationStatus() {
  const client = useQueryClient();
  const status = useQuery({ queryKey: classificationKeys.status, queryFn: () => invoke("local_classification_status") });
  useEffect(
    () =>
      listen(PROGRESS_EVENT, (event) => {
        if (!event || typeof event !== "object") return;
        client.setQueryData<ClassificationStatus>(classificationKeys.status, (known) => mergeProgress(known, event));
        // A run's end may have changed the pack, the switch and the tags of
        // the whole library: every screen reads afresh when it shows again.
        if (!event.busy) {
          void refreshAfter(client, EVENT.libraryAssetsChanged);
          for (const queryKey of [classificationKeys.status, classificationKeys.labels, SETTINGS_QUERY]) void client.invalidateQueries({ queryKey });
        }
      }),
    [client],
  );
  return status;
}

export function useLabels() {
  return useQuery({ queryKey: classificationKeys.labels, queryFn: () => invoke("local_classification_labels") });
}

const rereadStatus = (qc: QueryClient) => qc.invalidateQueries({ queryKey: classificationKeys.status });
const rereadLabels = (qc: QueryClient) => qc.invalidateQueries({ queryKey: classificationKeys.labels });

// ---- Runs -----------------------------------------------------------------------

// The pack's download and install; a refused start is no install run.
export async function installPack(qc: QueryClient): Promise<void> {
  runKind.installStarted();
  try {
    await invoke("local_classification_start", { install: true, pendingOnly: false, tagId: null });
  } catch (e) {
    runKind.installRefused();
    throw e;
  }
  await rereadStatus(qc);
}

export async function startClassification(args: { pendingOnly: boolean; tagId?: string }): Promise<void> {
  runKind.classificationStarted();
  await invoke("local_classification_start", { install: false, pendingOnly: args.pendingOnly, tagId: args.tagId ?? null });
}

export async function stopRun(): Promise<void> {
  await invoke("local_classification_stop");
}

export async function reclassifyAll(): Promise<void> {
  await invoke("reclassify_all");
}

export async function setAutoClassification(qc: QueryClient, enabled: boolean): Promise<void> {
  await invoke("local_classification_enable", { enabled });
  await rereadStatus(qc);
}

// The status is read again whether the vector model's change worked or not.
export async function installVector(qc: QueryClient): Promise<void> {
  await invoke("local_classification_vector_install").finally(() => rereadStatus(qc));
}

export async function uninstallVector(qc: QueryClient): Promise<void> {
  await invoke("local_classification_vector_uninstall").finally(() => rereadStatus(qc));
}

// ---- Labels ---------------------------------------------------------------------

export interface LabelDraft {
  name: string;
  description: string;
  enabled: boolean;
}

export function draftOf(label?: LocalLabel): LabelDraft {
  return { name: label?.name ?? "", description: label?.description ?? "", enabled: label?.enabled ?? true };
}

// A new label when `id` is null.
export async function saveLabel(qc: QueryClient, id: string | null, draft: LabelDraft): Promise<void> {
  await invoke("local_classification_save_label", { id, ...draft });
  await rereadLabels(qc);
}

export async function toggleLabel(qc: QueryClient, l: LocalLabel): Promise<void> {
  await saveLabel(qc, l.id, { name: l.name, description: l.description, enabled: !l.enabled });
}

export async function deleteLabel(qc: QueryClient, id: string): Promise<void> {
  await invoke("local_classification_delete_labels", { tagIds: [id] });
  await rereadLabels(qc);
}

export async function markExamples(qc: QueryClient, tagId: string, assetIds: string[], positive: boolean): Promise<void> {
  await invoke("local_classification_example", { tagId, assetIds, positive });
  await rereadLabels(qc);
}
