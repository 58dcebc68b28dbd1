// A project's references to files outside the library, with the state of
// each file, and the three ways to mend one: point it at the moved file,
// accept the changed file, or copy the file into the library.
import { useInfiniteQuery, useQueries, useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect } from "react";
import { invoke, type AssetRecord } from "../bridge";

export type RefStatus = "available" | "changed" | "missing";

export interface OutsideRef {
  asset: AssetRecord;
  status: RefStatus;
}

export const outsideKeys = {
  all: ["external-files"] as const,
  references: (projectId: string) => ["external-files", "references", projectId] as const,
  page: (projectId: string, page: number) => ["external-files", "references", projectId, page] as const,
  // The browser's pages of a folder (null: the home folder) and the preview of a file in it.
  browse: (path: string | null) => ["external_files_browse", path] as const,
  preview: (path: string) => ["external_files_preview", path] as const,
};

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

// A page of a project's references in the order the list shows them (the
// missing, then the changed, then the rest by name: the back end orders
// them, since it alone knows every file's state), with the counts.
export interface ReferencePage {
  entries: OutsideRef[];
  count: number;
  missing: number;
  changed: number;
}

export const REFERENCE_PAGE = 100;

function isPage(v: unknown): v is ReferencePage {
  if (!v || typeof v !== "object" || Array.isArray(v)) return false;
  const p = v as { entries?: unknown; count?: unknown; missing?: unknown; changed?: unknown };
  return typeof p.count === "number" && typeof p.missing === "number" && typeof p.changed === "number" && Array.isArray(p.entries) &&
    p.entries.every((e) => !!e && typeof e === "object" && typeof (e as { status?: unknown }).status === "string" &&
      typeof (e as { asset?: { id?: unknown } }).asset?.id === "string");
}

export async function loadReferencePage(projectId: string, page: number, signal?: AbortSignal): Promise<ReferencePage> {
  const answer = await invoke("external_files_references", { projectId, offset: page * REFERENCE_PAGE, limit: REFERENCE_PAGE }, { signal });
  if (!isPage(answer)) throw new Error("external_files_references: unexpected answer");
  return answer;
}

export interface ReferenceRows {
  count: number | undefined; // undefined until the first page is in
  missing: number;
  changed: number;
  at(index: number): OutsideRef | undefined; // undefined while its page loads
  loaded: boolean; // the pages in view are in and none is being read
  fetching: boolean;
  error: Error | null;
  recheck(): void;
}

// The pages that hold the rows drawn, and the first (which tells the counts).
// A file outside changes with no event: each visit of the list reads anew,
// as the pages read go when the list is left.
export function useReferencePages(projectId: string | null, range: RowRange): ReferenceRows {
  const qc = useQueryClient();
  const wanted = [0];
  for (let p = Math.floor(range.first / REFERENCE_PAGE); range.last > range.first && p <= Math.floor((range.last - 1) / REFERENCE_PAGE); p++) {
    if (p !== 0) wanted.push(p);
  }
  const pages = useQueries({
    queries: wanted.map((p) => ({
      queryKey: outsideKeys.page(projectId ?? "", p),
      enabled: !!projectId,
      staleTime: Infinity,
      queryFn: ({ signal }: { signal: AbortSignal }) => loadReferencePage(projectId!, p, signal),
    })),
  });
  useEffect(() => () => qc.removeQueries({ queryKey: outsideKeys.references(projectId ?? "") }), [qc, projectId]);
  const first = pages[0].data;
  return {
    count: first?.count,
    missing: first?.missing ?? 0,
    changed: first?.changed ?? 0,
    at: (i) => {
      const at = wanted.indexOf(Math.floor(i / REFERENCE_PAGE));
      return at < 0 ? undefined : pages[at].data?.entries[i % REFERENCE_PAGE];
    },
    loaded: pages.every((q) => q.data !== undefined) && !pages.some((q) => q.isFetching),
    fetching: pages.some((q) => q.isFetching),
    error: pages.find((q) => q.error)?.error ?? null,
    recheck: () => void qc.invalidateQueries({ queryKey: outsideKeys.references(projectId ?? "") }),
  };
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
