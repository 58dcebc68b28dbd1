// Pictures placed on a project's canvas, whether or not the library grid
// lists them, and the switch that shows one in the library or keeps it to
// the canvas.
import { useQuery } from "@tanstack/react-query";
import { BridgeError, invoke, type AssetRecord } from "../bridge";
import type { CanvasSnapshot } from "../canvas/model";

// The image kinds the library may show from a canvas.
const IMAGE_EXTS = new Set(["png", "jpg", "gif", "svg", "bmp", "ico", "tif", "jpeg", "webp", "avif", "tiff"]);

export const canvasKeys = {
  location: (assetId: string) => ["project_canvas_for_asset", assetId] as const,
};

// A stored image, not a reference to a file outside the library (which is
// copied in instead).
export function mayToggle(a: AssetRecord): boolean {
  return !!a.store_path && IMAGE_EXTS.has((a.ext ?? "").toLowerCase()) && a.source !== "external";
}

// The assets of the canvas's visible picture cards, the newest card first,
// each once.
export function canvasAssetIds(snap: Pick<CanvasSnapshot, "nodes">): string[] {
  const cards = snap.nodes
    .filter((n) => n.kind === "asset" && n.hiddenAt == null && n.assetId)
    .sort((a, b) => b.createdAt - a.createdAt || (a.id < b.id ? 1 : -1));
  return [...new Set(cards.map((n) => n.assetId!))];
}

const SLICE = 500;

// A project that never had a canvas has no pictures on one.
export async function loadCanvasAssetIds(projectId: string, signal?: AbortSignal): Promise<string[]> {
  let snap: CanvasSnapshot;
  try {
    snap = await invoke("project_canvas_get", { projectId }, { signal });
  } catch (e) {
    if (e instanceof BridgeError && e.message.startsWith("not found: project canvas")) return [];
    throw e;
  }
  return canvasAssetIds(snap);
}

// The records of some of those ids, in their order; one gone since is left out.
export async function assetsOfIds(ids: string[], signal?: AbortSignal): Promise<AssetRecord[]> {
  if (ids.length === 0) return [];
  const got = new Map((await invoke("get_assets_by_ids", { assetIds: ids }, { signal })).map((a) => [a.id, a]));
  return ids.flatMap((id) => got.get(id) ?? []);
}

export async function loadCanvasAssets(projectId: string): Promise<AssetRecord[]> {
  const ids = await loadCanvasAssetIds(projectId);
  const got = new Map<string, AssetRecord>();
  for (let i = 0; i < ids.length; i += SLICE)
    for (const a of await invoke("get_assets_by_ids", { assetIds: ids.slice(i, i + SLICE) })) got.set(a.id, a);
  return ids.flatMap((id) => got.get(id) ?? []);
}

// The project of a canvas that shows the asset, or null.
export function useCanvasProject(assetId: string, known: string | null) {
  return useQuery({
    queryKey: canvasKeys.location(assetId),
    enabled: known == null,
    queryFn: async () => {
      const at = await invoke("project_canvas_for_asset", { assetId });
      return at && typeof at === "object" && "projectId" in at && typeof at.projectId === "string" ? at.projectId : null;
    },
  });
}

// One by one, so each refusal is told with the asset it concerns; the
// change events refresh the views.
export async function setLibraryVisibility(projectId: string, assets: AssetRecord[], visible: boolean): Promise<{ name: string; error: string }[]> {
  const failures: { name: string; error: string }[] = [];
  for (const a of assets) {
    try {
      await invoke("set_canvas_asset_library_visibility", { projectId, assetId: a.id, visible });
    } catch (e) {
      failures.push({ name: a.name, error: e instanceof Error ? e.message : String(e) });
    }
  }
  return failures;
}
