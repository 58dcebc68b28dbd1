// Which back-end events refresh which shared queries. Mounted once at the
// root, so a change is heard whichever screen is open and whichever made it.
import { useEffect } from "react";
import { useQueryClient, type QueryClient, type QueryKey } from "@tanstack/react-query";
import { EVENT, EVENTS, listen, type EventName } from ".";
import { keys as libraryKeys } from "../library/keys";
import { projectKeys } from "../projects/data";
import { sharedKeys } from "../ui/shared";
import { isAuthSnapshot } from "../ui/cloud";
import { genKeys, orphansOf } from "../generation/data";
import { rebuildEnded } from "../library/colors";
import { outsideKeys } from "../library/outside";
import { annotateKeys } from "../annotate/data";
import { agentKeys } from "../agents/data";
import { canvasKeys, panelKeys } from "../canvas/keys";
import { presetKeys } from "../presets/data";
import { promptKeys } from "../prompts/data";
import { classificationKeys } from "../settings/classification";

// What a change of the library's assets makes stale on every screen: the
// library's counts, folders, collections, tags and colours, an asset's own
// readings (by prefix, every asset's), the projects' member counts, the
// canvases' pictures and library panel, and the composer's histories (a
// generation files its images as assets).
const ASSET_VIEWS: readonly QueryKey[] = [
  libraryKeys.count,
  libraryKeys.folders,
  libraryKeys.collections,
  libraryKeys.tags,
  libraryKeys.palette,
  libraryKeys.assetTags.all,
  libraryKeys.assetCollections.all,
  libraryKeys.analyses.all,
  libraryKeys.prompts.all,
  libraryKeys.history.all,
  libraryKeys.group.all,
  sharedKeys.projects,
  projectKeys.all,
  canvasKeys.allAssets,
  panelKeys.all,
  genKeys.history.all,
];

// The key of the record a payload's `field` names; `all` of them when it
// names none.
const namedBy = (field: string, one: (id: string) => QueryKey, all: QueryKey) => (payload: unknown): readonly QueryKey[] => {
  const id = payload && typeof payload === "object" ? (payload as Record<string, unknown>)[field] : undefined;
  return [typeof id === "string" && id ? one(id) : all];
};

// The stored canvas of the project; every project's for a change that names
// none (a cloud run refused before it had one).
const canvasesOf = namedBy("projectId", canvasKeys.snapshot, canvasKeys.snapshots);
const captionsOf = namedBy("asset_id", libraryKeys.analyses, libraryKeys.analyses.all);

// `carries`: the event's payload is the data of its first key, taken as it comes.
// `when`: only the payloads it accepts refresh the keys.
// `named`: keys the payload names, refreshed beside `keys`.
export const EVENT_QUERIES: readonly {
  event: EventName;
  keys: readonly QueryKey[];
  named?: (payload: unknown) => readonly QueryKey[];
  carries?: (payload: unknown) => unknown;
  when?: (payload: unknown) => boolean;
}[] = [
  { event: EVENT.cloudAuthChanged, keys: [sharedKeys.account] },
  // The projects screen keeps its own list, with the counts its cards show.
  { event: EVENT.projectsChanged, keys: [sharedKeys.projects, projectKeys.all] },
  { event: EVENT.libraryAssetsChanged, keys: ASSET_VIEWS },
  // The captions of the asset the event names, wherever they are shown.
  { event: EVENT.analysesChanged, keys: [], named: captionsOf },
  { event: EVENT.codexHealthChanged, keys: [sharedKeys.codexHealth] },
  { event: EVENT.dreaminaHealthChanged, keys: [sharedKeys.dreaminaHealth] },
  // Told once, a while after the start, whichever screen is open then.
  { event: EVENT.codexJimengOrphans, keys: [genKeys.orphans], carries: orphansOf },
  { event: EVENT.externalFilesChanged, keys: [outsideKeys.all] },
  // The buckets are whole only after the rebuild's last event.
  { event: EVENTS.colorRebuild, keys: [libraryKeys.palette], when: rebuildEnded },
  // A caption or annotation written: what the inspector and the grid's marks show of them.
  { event: EVENT.analysesChanged, keys: [annotateKeys.all] },
  // Runs change through the agents screen and through the canvas.
  { event: EVENT.creativeChanged, keys: [agentKeys.runs, agentKeys.latest] },
  // A generation's card or a run's results on a canvas, heard whether the
  // canvas is shown or only kept; a finished turn adds to its history.
  { event: EVENT.creativeChanged, keys: [genKeys.history.all], named: canvasesOf },
  { event: EVENT.projectCanvasImported, keys: [], named: canvasesOf },
  { event: EVENT.presetsChanged, keys: [presetKeys.list] },
  // The built-in samples, the prompts' assets and the labels' counts follow the library.
  { event: EVENT.libraryAssetsChanged, keys: [presetKeys.builtin, promptKeys.all, classificationKeys.labels] },
];

// The keys one row refreshes for a payload.
const keysOf = (row: (typeof EVENT_QUERIES)[number], payload: unknown): readonly QueryKey[] =>
  row.named ? [...row.keys, ...row.named(payload)] : row.keys;

// After a change this page made itself: what the event it stands for
// refreshes, at once, without waiting for the event; `payload` as the event
// would carry it.
export function refreshAfter(qc: QueryClient, event: EventName, payload: unknown = null): Promise<void> {
  const keys = EVENT_QUERIES.filter((e) => e.event === event).flatMap((e) => keysOf(e, payload));
  return Promise.all(keys.map((queryKey) => qc.invalidateQueries({ queryKey }))).then(() => {});
}

export function useEventTable(): void {
  const qc = useQueryClient();
  useEffect(() => {
    const offs = EVENT_QUERIES.map((row) =>
      listen(row.event, (payload) => {
        const { event, keys, carries, when } = row;
        if (when && !when(payload)) return;
        // The account event carries the snapshot itself; an answer still on
        // its way is older than it.
        if (event === EVENT.cloudAuthChanged && isAuthSnapshot(payload)) {
          void qc.cancelQueries({ queryKey: sharedKeys.account });
          qc.setQueryData(sharedKeys.account, payload);
          return;
        }
        if (carries) {
          qc.setQueryData(keys[0], carries(payload));
          return;
        }
        for (const queryKey of keysOf(row, payload)) void qc.invalidateQueries({ queryKey });
      }),
    );
    return () => offs.forEach((off) => off());
  }, [qc]);
}
