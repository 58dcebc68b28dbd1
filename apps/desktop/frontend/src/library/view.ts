// What the grid shows, kept in the page's address so a reload or the next
// start opens the same view with the same search.
import { invoke, type AssetRecord, type CommandArgs } from "../bridge";
import { PagedList, PrefixList, WholeList, type AssetList } from "./lists";
import { searchFindsAnything, searchUsesIndex } from "./query";
import { listCanvasAssets } from "./canvasOnly";
import { loadGroup } from "./groups";
import { listAnnotatedPage } from "../annotate/data";

export type View =
  | { kind: "all" }
  | { kind: "folder"; id: string }
  | { kind: "collection"; id: string }
  | { kind: "smart"; id: string }
  | { kind: "tags"; names: string[] }
  | { kind: "color"; key: string }
  // The pictures on a project's canvas, those kept out of the grid too.
  | { kind: "canvas"; projectId: string }
  // Every generation group, and the assets of the one an asset is in.
  | { kind: "groups" }
  | { kind: "group"; assetId: string }
  // Assets with a caption or an annotation.
  | { kind: "annotated" }
  // The local disk outside the library; path null is the home folder.
  | { kind: "external"; path: string | null }
  // A project's references to files outside the library; null: the first project.
  | { kind: "references"; projectId: string | null };

export interface Place {
  view: View;
  search: string;
}

export const HOME: Place = { view: { kind: "all" }, search: "" };

export function sameView(a: View, b: View): boolean {
  return encodeView(a) === encodeView(b);
}

function encodeView(v: View): string {
  switch (v.kind) {
    case "all":
      return "all";
    case "groups":
      return "groups";
    case "references":
      return "references:" + encodeURIComponent(v.projectId ?? "");
    case "group":
      return "group:" + encodeURIComponent(v.assetId);
    case "annotated":
      return v.kind;
    case "tags":
      return "tags:" + v.names.map(encodeURIComponent).join(",");
    case "color":
      return "color:" + v.key;
    case "external":
      return "external:" + encodeURIComponent(v.path ?? "");
    case "canvas":
      return "canvas:" + encodeURIComponent(v.projectId);
    default:
      return `${v.kind}:${v.id}`;
  }
}

function decodeView(text: string | null): View {
  if (!text) return { kind: "all" };
  const colon = text.indexOf(":");
  const kind = colon < 0 ? text : text.slice(0, colon);
  const rest = colon < 0 ? "" : text.slice(colon + 1);
  switch (kind) {
    case "folder":
    case "collection":
    case "smart":
      return rest ? { kind, id: rest } : { kind: "all" };
    case "tags": {
      const names = rest.split(",").filter(Boolean).map(decodeURIComponent);
      return names.length ? { kind: "tags", names } : { kind: "all" };
    }
    case "color":
      return rest ? { kind: "color", key: rest } : { kind: "all" };
    case "external":
      return { kind: "external", path: decodeURIComponent(rest) || null };
    case "canvas":
      return rest ? { kind: "canvas", projectId: decodeURIComponent(rest) } : { kind: "all" };
    case "groups":
      return { kind: "groups" };
    case "references":
      return { kind: "references", projectId: decodeURIComponent(rest) || null };
    case "group":
      return rest ? { kind: "group", assetId: decodeURIComponent(rest) } : { kind: "all" };
    case "annotated":
      return { kind };
    default:
      return { kind: "all" };
  }
}

// "#/library?view=folder:01H…&q=cat"
export function encodePlace(p: Place): string {
  const params = new URLSearchParams();
  if (p.view.kind !== "all") params.set("view", encodeView(p.view));
  if (p.search) params.set("q", p.search);
  const s = params.toString();
  return "#/library" + (s ? "?" + s : "");
}

export function decodePlace(hash: string): Place {
  const q = hash.indexOf("?");
  const params = new URLSearchParams(q < 0 ? "" : hash.slice(q + 1));
  return { view: decodeView(params.get("view")), search: params.get("q") ?? "" };
}

export type Sort = "newest" | "oldest" | "name";

export const PAGE = 500;
// The first hits of a search: more than a large window shows at the
// smallest tiles, few enough to come back at once while typing.
export const SEARCH_FIRST = 120;
// How far past the drawn rows the known hits should reach (about a screen
// of tiles at the usual size) before a longer stretch is asked.
export const SEARCH_AHEAD = 40;

function sorted(items: AssetRecord[], sort: Sort): AssetRecord[] {
  if (sort === "newest") return items;
  const out = [...items];
  if (sort === "oldest") out.reverse();
  else out.sort((a, b) => a.name.localeCompare(b.name, "zh-CN", { numeric: true }));
  return out;
}

type Filter = CommandArgs["list_library_view"]["filter"];

async function whole(filter: Filter, signal?: AbortSignal): Promise<AssetRecord[]> {
  return (await invoke("list_library_view", { filter }, { signal })).assets;
}

// A view in pages of the order chosen: the first page and the view's count
// in one answer, later pages and the ids of a selection as they are needed.
async function viewPages(filter: Filter, sort: Sort, signal?: AbortSignal): Promise<AssetList> {
  const first = await invoke("list_library_view", { filter, sort, offset: 0, limit: PAGE }, { signal });
  const load = async (offset: number, limit: number) => (await invoke("list_library_view", { filter, sort, offset, limit }, { signal })).assets;
  const ids = async (offset: number, limit: number) => (await invoke("list_library_view", { filter, sort, offset, limit, idsOnly: true }, { signal })).ids ?? [];
  return new PagedList(first.count ?? first.assets.length, PAGE, load, { first: first.assets, ids });
}

// Pages of a listing that answers its count with each page, the first page
// asked at once.
export type CountedLoader = (offset: number, limit: number) => Promise<{ assets: AssetRecord[]; count: number }>;

export async function countedPages(load: CountedLoader): Promise<AssetList> {
  const first = await load(0, PAGE);
  return new PagedList(first.count, PAGE, async (offset, limit) => (await load(offset, limit)).assets, { first: first.assets });
}

// The hits of a search, newest first: the first ones at once, the rest as
// the grid reaches them. The search has a limit but no offset, so a longer
// stretch is a longer prefix; all of them (a limit below 0) come as the
// view's whole answer.
function searchPrefix(query: string, signal?: AbortSignal): (limit: number) => Promise<AssetRecord[]> {
  return (limit) => (limit < 0 ? whole({ search: query }, signal) : invoke("search_assets", { query, limit }, { signal }));
}

// How long a place's listing waits for the next key before it asks: a
// search that needs every hit (another order than the newest), or that the
// library cannot look up in its index, is asked only for the word the
// typing stops at; any other listing at once.
export const SETTLE_MS = { whole: 250, unindexed: 150 } as const;

export function settleTime(p: Place, sort: Sort): number {
  if (!p.search.trim() || !searchFindsAnything(p.search)) return 0;
  if (sort !== "newest") return SETTLE_MS.whole;
  return searchUsesIndex(p.search) ? 0 : SETTLE_MS.unindexed;
}

// The listing of a place. Every view is paged in the order chosen (a
// library may hold hundreds of thousands); the newest hits of a search come
// as a growing prefix, and so does the whole library newest first, one
// asset per generation session. Once `signal` aborts (the place is left)
// the list's calls, its later pages too, stop waiting.
export async function loadPlace(p: Place, sort: Sort, signal?: AbortSignal): Promise<AssetList> {
  if (p.search.trim()) {
    if (!searchFindsAnything(p.search)) return new WholeList([]);
    if (sort !== "newest") return viewPages({ search: p.search }, sort, signal);
    const load = searchPrefix(p.search, signal);
    return new PrefixList(await load(SEARCH_FIRST), SEARCH_FIRST, load, SEARCH_AHEAD);
  }
  const v = p.view;
  switch (v.kind) {
    case "all": {
      if (sort === "newest") {
        // The count and the first page asked at once: the grid draws when both are in.
        const load = (offset: number, limit: number) => invoke("list_assets", { offset, limit }, { signal });
        const [total, first] = await Promise.all([invoke("count_assets", {}, { signal }), load(0, PAGE)]);
        return new PagedList(total, PAGE, load, { first });
      }
      return viewPages({}, sort, signal);
    }
    case "folder":
    case "smart":
      return viewPages({ folderId: v.id }, sort, signal);
    case "collection":
      return viewPages({ collectionId: v.id }, sort, signal);
    case "color":
      return viewPages({ color: v.key }, sort, signal);
    case "external":
      // Not assets: the page browses the disk itself.
      return new WholeList([]);
    case "canvas":
      return countedPages((offset, limit) => listCanvasAssets(v.projectId, offset, limit, sort, signal));
    case "groups":
    case "references":
      // Not assets: the page lists them itself.
      return new WholeList([]);
    case "group":
      return new WholeList(sorted(await loadGroup(v.assetId), sort));
    case "annotated":
      // Hidden (canvas-only) assets are listed by the whole command but not by the grid (nor its pages).
      return countedPages((offset, limit) => listAnnotatedPage(offset, limit, sort, signal));
    case "tags": {
      if (v.names.length === 1) return viewPages({ smart: `tag:${v.names[0]}` }, sort, signal);
      // Assets that carry every tag named.
      const lists = await Promise.all(v.names.map((n) => whole({ smart: `tag:${n}` }, signal)));
      const [first, ...others] = lists;
      const sets = others.map((l) => new Set(l.map((a) => a.id)));
      return new WholeList(sorted((first ?? []).filter((a) => sets.every((s) => s.has(a.id))), sort));
    }
  }
}
