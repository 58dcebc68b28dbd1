// The library as the canvas's panel reads it: the project's own pictures
// first, then the rest of the library (or of one folder), or what a search
// finds, in the same order.
import { useQuery } from "@tanstack/react-query";
import { invoke, type AssetRecord } from "../bridge";
import { isOrdinary } from "../library/data";
import { panelKeys } from "./keys";

export const PANEL_LIMIT = 200;

export { panelKeys };

// The project's pictures before the others, each once.
export function projectFirst(own: AssetRecord[], rest: AssetRecord[]): { asset: AssetRecord; own: boolean }[] {
  const seen = new Set(own.map((a) => a.id));
  return [...own.map((asset) => ({ asset, own: true })), ...rest.filter((a) => !seen.has(a.id)).map((asset) => ({ asset, own: false }))];
}

export function usePanelAssets(projectId: string, folderId: string | null, query: string) {
  const q = query.trim();
  return useQuery({
    queryKey: panelKeys.list(projectId, folderId, q),
    queryFn: async ({ signal }) => {
      if (q) {
        const [own, rest] = await Promise.all([
          invoke("search_assets", { query: q, projectId, limit: PANEL_LIMIT }, { signal }),
          invoke("search_assets", { query: q, limit: PANEL_LIMIT }, { signal }),
        ]);
        return projectFirst(own, rest);
      }
      const [own, rest] = await Promise.all([
        folderId ? Promise.resolve([] as AssetRecord[]) : invoke("list_assets", { projectId, limit: PANEL_LIMIT }),
        invoke("list_assets", { folderId, limit: PANEL_LIMIT }),
      ]);
      return projectFirst(own, rest);
    },
  });
}

export function usePanelFolders() {
  return useQuery({ queryKey: panelKeys.folders, queryFn: async () => (await invoke("list_folders")).filter(isOrdinary) });
}
