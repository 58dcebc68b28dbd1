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

// One collator for the whole sort: localeCompare with options builds one a call.
const byName = new Intl.Collator("zh-CN", { numeric: true });

export function ordered(refs: OutsideRef[]): OutsideRef[] {
  return [...refs].sort((a, b) => (RANK[a.status] ?? 3) - (RANK[b.status] ?? 3) || byName.compare(a.asset.name, b.asset.name));
}

// A project may refer to thousands of files: the list draws the rows near
// the view only, every row one height (px) and one pitch apart.
export const ROW_HEIGHT = 76;
export const ROW_PITCH = ROW_HEIGHT + 8;
// Rows drawn before the view has a height (not laid out yet).
const FIRST_ROWS = 20;

export interface RowRange {
  first: number; // first row drawn
  last: number; // one past the last
}

// The rows that meet a view `viewport` px high whose top is `offset` px
// past the list's top (negative while the list starts below the view's
// top), with `overscan` rows either side.
export function rowsInView(count: number, offset: number, viewport: number, overscan = 3): RowRange {
  if (viewport <= 0) return { first: 0, last: Math.min(count, FIRST_ROWS) };
  const clamp = (n: number) => Math.min(count, Math.max(0, n));
  const first = clamp(Math.floor(offset / ROW_PITCH) - overscan);
  const last = clamp(Math.ceil((offset + viewport) / ROW_PITCH) + overscan);
  return { first, last: Math.max(first, last) };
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
