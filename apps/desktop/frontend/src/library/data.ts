// Sidebar data from the back end, refetched when the library changes.
import { useQuery } from "@tanstack/react-query";
import { invoke, type Folder } from "../bridge";
import { fetchProjects, sharedKeys } from "../ui/shared";

export const keys = {
  count: ["count_assets"],
  folders: ["list_folders"],
  collections: ["list_collections"],
  tags: ["list_tags"],
  palette: ["palette_overview"],
} as const;

export function useCount() {
  return useQuery({ queryKey: keys.count, queryFn: () => invoke("count_assets", {}) });
}

// `fresh`: read again whenever the user comes to it (a dialog's choice of
// folders), since a folder made in another window or by a script says so
// through no event.
export function useFolders({ fresh = false }: { fresh?: boolean } = {}) {
  return useQuery({ queryKey: keys.folders, queryFn: () => invoke("list_folders"), refetchOnMount: fresh ? "always" : true });
}

export function useCollections() {
  return useQuery({ queryKey: keys.collections, queryFn: () => invoke("list_collections") });
}

// Tags of every source that some visible asset carries, the most used first.
export function useTags() {
  return useQuery({
    queryKey: keys.tags,
    queryFn: async () => (await invoke("list_tags", { source: "all" })).filter((t) => t.count > 0),
  });
}

export function usePalette() {
  return useQuery({ queryKey: keys.palette, queryFn: () => invoke("palette_overview", {}) });
}

export interface FolderNode {
  folder: Folder;
  children: FolderNode[];
}

export function isOrdinary(f: Folder): boolean {
  return (f.kind ?? "folder") === "folder" && f.id !== "root";
}

// Ordinary folders as a tree; a folder under the root or under nothing is at
// the top, one whose parent is gone too (it will go with it).
export function folderTree(folders: Folder[]): FolderNode[] {
  const ordinary = folders.filter(isOrdinary);
  const byId = new Map<string, FolderNode>(ordinary.map((f) => [f.id, { folder: f, children: [] }]));
  const top: FolderNode[] = [];
  for (const node of byId.values()) {
    const parent = node.folder.parent_id ? byId.get(node.folder.parent_id) : undefined;
    if (parent) parent.children.push(node);
    else top.push(node);
  }
  const byName = (a: FolderNode, b: FolderNode) => a.folder.name.localeCompare(b.folder.name, "zh-CN", { numeric: true });
  const sortAll = (nodes: FolderNode[]) => {
    nodes.sort(byName);
    nodes.forEach((n) => sortAll(n.children));
  };
  sortAll(top);
  return top;
}

export function smartFolders(folders: Folder[]): Folder[] {
  return folders.filter((f) => f.kind === "smart");
}

export interface ProjectSummary {
  id: string;
  name: string;
  archived_at?: number | null;
}

// Projects that are not archived, to add assets to.
export function useProjects() {
  return useQuery({
    queryKey: sharedKeys.projects,
    queryFn: () => fetchProjects(),
  });
}
