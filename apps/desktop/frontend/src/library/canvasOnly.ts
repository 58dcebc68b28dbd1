// Pictures placed on a project's canvas, whether or not the library grid
// lists them, and the switch that shows one in the library or keeps it to
// the canvas.
import { useQuery } from "@tanstack/react-query";
import { invoke, type AssetRecord } from "../bridge";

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

// A page of the canvas's pictures (those kept out of the grid too) in the
// grid's order, with how many there are; a project without a canvas has none.
export function listCanvasAssets(
  projectId: string,
  offset: number,
  limit: number,
  sort: "newest" | "oldest" | "name",
  signal?: AbortSignal,
): Promise<{ assets: AssetRecord[]; count: number }> {
  return invoke("list_canvas_assets", { projectId, offset, limit, sort }, { signal });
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
