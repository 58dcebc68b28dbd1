// The library screen's data: the sidebar's lists, refetched when the library
// changes, and the calls the screen makes on assets, folders and collections.
import { useCallback, useEffect, useMemo } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { BridgeError, EVENT, EVENTS, invoke, listen, type AssetRecord, type Folder } from "../bridge";
import { refreshAfter } from "../bridge/events";
import { m } from "../messages";
import { fetchProjects, sharedKeys } from "../ui/shared";
import { useLatest } from "../ui/useLatest";
import { keys } from "./keys";

export { keys };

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

// Projects that are not archived, to add assets to.
export function useProjects() {
  return useQuery({
    queryKey: sharedKeys.projects,
    queryFn: () => fetchProjects(),
  });
}

// Every change of the library the grid has to list again for, whichever
// screen or window made it (the queries are refreshed by the event table).
export function useLibraryChanges(onChange: () => void): void {
  const changed = useLatest(onChange);
  useEffect(() => listen(EVENTS.assetsChanged, () => changed()), [changed]);
}

// What the page reads again after a change it made itself.
export function useReread() {
  const qc = useQueryClient();
  const assets = useCallback(() => refreshAfter(qc, EVENT.libraryAssetsChanged), [qc]);
  const folders = useCallback(() => qc.invalidateQueries({ queryKey: keys.folders }), [qc]);
  // A folder or collection made or renamed: both lists, one after the other.
  const sidebar = useCallback(() => folders().then(() => qc.invalidateQueries({ queryKey: keys.collections })), [qc, folders]);
  return useMemo(() => ({ assets, folders, sidebar }), [assets, folders, sidebar]);
}

export function moveAssets(ids: string[], folderId: string) {
  return invoke("move_assets_to_folder", { assetIds: ids, folderId });
}

// One asset after the other; the first refusal stops the rest.
export async function addToCollection(ids: string[], collectionId: string): Promise<void> {
  for (const id of ids) await invoke("add_asset_to_collection", { assetId: id, collectionId });
}

export async function removeFromCollection(ids: string[], collectionId: string): Promise<void> {
  for (const id of ids) await invoke("remove_asset_from_collection", { assetId: id, collectionId });
}

export function addToProject(projectId: string, ids: string[]) {
  return invoke("add_assets_to_project", { projectId, assetIds: ids });
}

export function createFolder(name: string, parentId?: string) {
  return invoke("create_folder", { name, parentId: parentId ?? null });
}

export function createCollection(name: string) {
  return invoke("create_collection", { name });
}

// The new folder's id.
export function createSmartFolder(name: string, smartQuery: string) {
  return invoke("create_smart_folder", { name, smartQuery });
}

export function renameFolder(id: string, name: string) {
  return invoke("rename_folder", { id, name });
}

export function deleteFolder(id: string) {
  return invoke("delete_folder", { id });
}

export function revealAsset(id: string) {
  return invoke("reveal_asset_folder", { id });
}

export function revealPath(path: string) {
  return invoke("reveal_path_in_explorer", { path });
}

export function openWithSystem(path: string) {
  return invoke("open_path_with_system", { path });
}

export type DeleteMode = "delete" | "move_out";

interface DeleteResult {
  deleted: string[];
  failedMoves: string[];
  errors: string[];
}

// Each asset on its own, so one refusal does not hold back the others.
async function deleteAssets(ids: string[], mode: DeleteMode): Promise<DeleteResult> {
  const out: DeleteResult = { deleted: [], failedMoves: [], errors: [] };
  for (const id of ids) {
    try {
      const r = await invoke("delete_asset_with_mode", { id, mode });
      if (r.deleted_assets > 0) out.deleted.push(id);
      out.failedMoves.push(...r.failed_moves);
    } catch (e) {
      out.errors.push(e instanceof BridgeError ? e.message : String(e));
    }
  }
  return out;
}

// Where each file came from; none when the reading fails (the deletion goes
// ahead all the same).
async function originsOf(ids: string[]): Promise<Map<string, string | null>> {
  const records = await invoke("get_assets_by_ids", { assetIds: ids }).catch((): AssetRecord[] => []);
  return new Map(records.map((a) => [a.id, a.origin_path]));
}

export interface DeletionNotices {
  // What went wrong, one line a failure.
  problems: string | null;
  // What was done, and where a moved-out file can be got back from.
  done: { text: string; path?: string } | null;
}

function deletionNotices(mode: DeleteMode, r: DeleteResult, origins: ReadonlyMap<string, string | null>): DeletionNotices {
  const lines = [...r.errors];
  if (r.failedMoves.length) lines.push(m.del.failedMoves(r.failedMoves));
  let done: DeletionNotices["done"] = null;
  if (r.deleted.length) {
    const paths = mode === "move_out" ? r.deleted.flatMap((id) => origins.get(id) ?? []) : [];
    done = { text: mode === "move_out" ? m.del.movedOut(r.deleted.length, paths) : m.del.deletedForGood(r.deleted.length), path: paths[0] };
  }
  return { problems: lines.length ? lines.join("\n") : null, done };
}

// The deletion and what to tell of it; the origins are read before the rows are gone.
export async function deleteTelling(ids: string[], mode: DeleteMode): Promise<DeletionNotices> {
  const origins = await originsOf(ids);
  return deletionNotices(mode, await deleteAssets(ids, mode), origins);
}
