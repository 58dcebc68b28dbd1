// The layer editor's calls to the back end and the queries it keeps.
import { useQuery, type QueryClient } from "@tanstack/react-query";
import { invoke, invokeShell, type AssetRecord, EVENT } from "../bridge";
import { refreshAfter } from "../bridge/events";
import { m } from "../messages";
import { splitCreate, splitCancel, splitFetch, splitState, textCreate, textFetch, textState, type JobState } from "./cloud";
import { documentOf, newDocument, toWorkspace, type LayerDocument, type SplitPending, type TextPending } from "./model";
import { composePsd, toBase64 } from "./psd";
import { flatten, loadImage, rasters } from "./render";

export const layerKeys = {
  all: ["layers-screen"] as const,
  recentIds: ["layers-screen", "recent"] as const,
  recentAssets: (ids: readonly string[] | undefined) => ["layers-screen", "recent-assets", ids] as const,
  fonts: ["layers-screen", "fonts"] as const,
};

// The assets that have a stored workspace, for the editor's empty page.
export function useRecentAssets() {
  const ids = useQuery({ queryKey: layerKeys.recentIds, queryFn: async () => await invoke("layer_workspace_asset_ids") });
  return useQuery({
    queryKey: layerKeys.recentAssets(ids.data),
    enabled: !!ids.data && ids.data.length > 0,
    queryFn: () => invoke("get_assets_by_ids", { assetIds: ids.data! }),
  });
}

export function useFonts() {
  return useQuery({ queryKey: layerKeys.fonts, queryFn: async () => await invoke("layer_fonts") });
}

// `resumed`: started in an earlier session, so its state is fetched at once.
export type Job =
  | { kind: "split"; key: string; sourceId: string; status: string; resumed?: boolean }
  | { kind: "text"; key: string; layerId: string; resumed?: boolean };

export async function userId(): Promise<string> {
  try {
    const s = await invoke("cloud_auth_snapshot");
    return s?.user_id ?? "";
  } catch {
    return "";
  }
}

// A picture the back end accepts as a layer: PNG, at most the canvas limits.
async function backgroundOf(asset: AssetRecord): Promise<LayerDocument> {
  if (!asset.store_path) throw new Error(m.layers.notImage);
  const url = await invoke("read_image_data_url", { path: asset.store_path });
  const img = await loadImage(url).catch(() => {
    throw new Error(m.layers.notImage);
  });
  const doc = newDocument(img.naturalWidth, img.naturalHeight, "", asset.name);
  const c = document.createElement("canvas");
  c.width = doc.width;
  c.height = doc.height;
  c.getContext("2d")!.drawImage(img, 0, 0, doc.width, doc.height);
  doc.layers[0].dataUrl = c.toDataURL("image/png");
  return doc;
}

export interface Opened {
  asset: AssetRecord | null;
  stored: unknown;
  doc: LayerDocument;
  split: SplitPending | null;
  text: TextPending | null;
  job: Job | null;
}

// An asset's stored workspace, or a new one over its picture. An unfinished
// job of an earlier session is fetched again, not resent.
export async function openWorkspace(assetId: string): Promise<Opened> {
  const ws = await invoke("layer_workspace_load", { assetId });
  const [a] = await invoke("get_assets_by_ids", { assetIds: [assetId] });
  let doc = documentOf(ws);
  if (!doc) {
    if (!a) throw new Error(m.layers.missing);
    doc = await backgroundOf(a);
  }
  const w = (ws && typeof ws === "object" ? ws : {}) as { pending?: SplitPending | null; textPending?: TextPending | null };
  const opened: Opened = { asset: a ?? null, stored: ws, doc, split: null, text: null, job: null };
  if (w.pending?.request && typeof w.pending.request.idempotency_key === "string") {
    opened.split = w.pending;
    opened.job = { kind: "split", key: w.pending.request.idempotency_key, sourceId: w.pending.sourceLayer ?? "", status: "", resumed: true };
  } else if (w.textPending) {
    opened.text = w.textPending;
    opened.job = { kind: "text", key: w.textPending.idempotencyKey, layerId: w.textPending.layerId, resumed: true };
  }
  return opened;
}

// Saves the document over what was stored, keeping the stored fields this
// editor does not know; answers the workspace as now stored.
export async function saveWorkspace(
  qc: QueryClient,
  assetId: string,
  stored: unknown,
  doc: LayerDocument,
  pending: { split: SplitPending | null; text: TextPending | null },
): Promise<unknown> {
  const ws = toWorkspace(stored, doc, pending);
  await invoke("layer_workspace_save", { assetId, workspace: ws });
  void qc.invalidateQueries({ queryKey: layerKeys.recentIds });
  return ws;
}

export async function sendSplit(request: ReturnType<typeof splitCreate>): Promise<JobState> {
  return splitState(await invoke("layer_cloud_request", { request }), m.layers.jobGone, m.layers.jobRefused);
}

export async function sendText(key: string, base64: string): Promise<JobState> {
  return textState(await invoke("layer_text_request", { request: textCreate(key, base64) }), m.layers.jobGone, m.layers.jobRefused);
}

// A running job's state, fetched again by its key.
export async function fetchJob(job: Job): Promise<JobState> {
  if (job.kind === "split")
    return splitState(await invoke("layer_cloud_request", { request: splitFetch(job.key) }), m.layers.jobGone, m.layers.jobRefused);
  return textState(await invoke("layer_text_request", { request: textFetch(job.key) }), m.layers.jobGone, m.layers.jobRefused);
}

// Only a split can be cancelled at the cloud; a reading is just let go.
export async function cancelJob(job: Job): Promise<void> {
  if (job.kind === "split") await invoke("layer_cloud_request", { request: splitCancel(job.key) });
}

export const pickPsdPath = (name: string | undefined) =>
  invokeShell<string | null>("dialog.save", {
    options: { title: m.layers.psdTitle, filters: [{ name: "PSD", extensions: ["psd"] }], defaultPath: `${name ?? "layers"}.psd` },
  });

export async function writePsd(path: string, doc: LayerDocument, names: (i: number) => string): Promise<void> {
  const r = await rasters(doc);
  const bytes = composePsd(doc, r.layers, r.composite, names);
  await invoke("layer_export_psd", { path, base64: toBase64(bytes) });
}

// The flattened picture as a new asset of the library.
export async function exportToLibrary(qc: QueryClient, assetId: string, doc: LayerDocument) {
  const product = await invoke("layer_export", { assetId, document: doc, dataUrl: await flatten(doc) });
  void refreshAfter(qc, EVENT.libraryAssetsChanged);
  return product;
}

export const exportAi = (doc: LayerDocument | null) => invoke("layer_export_ai", { path: "", document: doc });
