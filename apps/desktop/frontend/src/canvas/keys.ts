// The canvas's query keys, in a module of their own so the event table can
// name them without loading the canvas's calls, some of which load the table.

export const canvasKeys = {
  // Every project's stored canvas, for a change that names no project.
  snapshots: ["project_canvas_get"] as const,
  snapshot: (projectId: string) => ["project_canvas_get", projectId] as const,
  // The pictures of a project's cards; `allAssets` every project's.
  assetsOf: (projectId: string, assetIds: string[]) => ["canvas-assets", projectId, assetIds] as const,
  allAssets: ["canvas-assets"] as const,
};

// The library as the canvas's panel lists it.
export const panelKeys = {
  all: ["canvas-library"] as const,
  list: (projectId: string, folderId: string | null, query: string) => ["canvas-library", projectId, folderId ?? "", query] as const,
  folders: ["canvas-library", "folders"] as const,
};
