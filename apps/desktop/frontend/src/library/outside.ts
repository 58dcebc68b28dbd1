// A project's references to files outside the library, with the state of
// each file, and the three ways to mend one: point it at the moved file,
// accept the changed file, or copy the file into the library.
import { useInfiniteQuery, useQuery } from "@tanstack/react-query";
import { invoke, type AssetRecord } from "../bridge";

export type RefStatus = "available" | "changed" | "missing";

export interface OutsideRef {
  asset: AssetRecord;
  status: RefStatus;
}

export const outsideKeys = {
  all: ["external-files"] as const,
  references: (projectId: string) => ["external-files", "references", projectId] as const,
  // The browser's pages of a folder (null: the home folder) and the preview of a file in it.
  browse: (path: string | null) => ["external_files_browse", path] as const,
  preview: (path: string) => ["external_files_preview", path] as const,
};

function isRefs(v: unknown): v is OutsideRef[] {
  return Array.isArray(v) && v.every((e) => !!e && typeof e === "object" && typeof (e as { status?: unknown }).status === "string" &&
    typeof (e as { asset?: { id?: unknown } }).asset?.id === "string");
}

// Files that need a person first: the missing, then the changed, then the rest by name.
const RANK: Record<string, number> = { missing: 0, changed: 1, available: 2 };

export function ordered(refs: OutsideRef[]): OutsideRef[] {
  return [...refs].sort((a, b) => (RANK[a.status] ?? 3) - (RANK[b.status] ?? 3) || a.asset.name.localeCompare(b.asset.name, "zh-CN", { numeric: true }));
}

export async function loadReferences(projectId: string): Promise<OutsideRef[]> {
  const answer = await invoke("external_files_references", { projectId });
  if (!isRefs(answer)) throw new Error("external_files_references: unexpected answer");
  return ordered(answer);
}

// A file outside changes with no event: each visit of the list checks again.
export function useReferences(projectId: string | null) {
  return useQuery({
    queryKey: outsideKeys.references(projectId ?? ""),
    enabled: !!projectId,
    refetchOnMount: "always",
    queryFn: () => loadReferences(projectId!),
  });
}

// The back end refuses a file with other content than the reference's.
export async function relocate(assetId: string, path: string): Promise<void> {
  await invoke("external_files_update", { assetId, path, acceptChanges: false });
}

// The file where it is now, its content taken as the reference's (the
// analyses of the old content go).
export async function acceptChanged(ref: OutsideRef): Promise<void> {
  if (!ref.asset.store_path) throw new Error("external_files_update: the reference has no file");
  await invoke("external_files_update", { assetId: ref.asset.id, path: ref.asset.store_path, acceptChanges: true });
}

export async function copyIntoLibrary(assetId: string): Promise<void> {
  await invoke("external_files_copy", { assetId });
}

export async function addReferencesToProject(projectId: string, assetIds: string[]): Promise<void> {
  await invoke("add_assets_to_project", { projectId, assetIds });
}

// A folder a page at a time, the next page from where the loaded ones end.
export function useFolderPages(path: string | null) {
  return useInfiniteQuery({
    queryKey: outsideKeys.browse(path),
    initialPageParam: 0,
    queryFn: async ({ pageParam }) => await invoke("external_files_browse", { path, offset: pageParam }),
    getNextPageParam: (last, all) => {
      const loaded = all.reduce((n, p) => n + p.entries.length, 0);
      return last.entries.length > 0 && loaded < last.total ? loaded : undefined;
    },
  });
}

// The preview of a folder left stops waiting for its file.
export function usePreview(path: string) {
  return useQuery({
    queryKey: outsideKeys.preview(path),
    queryFn: async ({ signal }) => await invoke("external_files_preview", { path }, { signal }),
    staleTime: Infinity,
  });
}

export interface IndexOutcome {
  ids: string[];
  failures: { name: string; error: string }[];
}

// Each file on its own: one refused (by its file name) does not hold back the others.
export async function indexFiles(paths: Iterable<string>): Promise<IndexOutcome> {
  const out: IndexOutcome = { ids: [], failures: [] };
  for (const path of paths) {
    try {
      out.ids.push((await invoke("external_files_index", { path })).id);
    } catch (e) {
      out.failures.push({ name: path.slice(path.lastIndexOf("/") + 1), error: e instanceof Error ? e.message : String(e) });
    }
  }
  return out;
}
