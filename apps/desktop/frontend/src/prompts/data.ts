// The prompt library's calls and query keys: every prompt with its links in
// one listing, and the records of the assets they are linked to.
import { useQuery } from "@tanstack/react-query";
import { invoke, type AssetPromptLink, type AssetRecord, type PromptListing, type PromptPack, type PromptRecord } from "../bridge";

export const ROLES = ["main", "ref", "desc"] as const;

export interface PromptEntry {
  prompt: PromptRecord;
  // Oldest link first, as each asset lists them.
  links: { assetId: string; role: string }[];
}

export interface PromptedAsset {
  asset: AssetRecord;
  links: AssetPromptLink[];
}

export interface PromptIndex {
  prompts: PromptEntry[];
  assets: PromptedAsset[];
}

export const promptKeys = {
  all: ["prompts-screen"] as const,
  index: ["prompts-screen", "index"] as const,
  pick: (query: string) => ["prompts-screen", "pick", query] as const,
};

// Asset records are read in slices, so one call stays small.
const SLICE = 500;

// Newest change first; prompts without times last.
const newest = (a: PromptEntry, b: PromptEntry) => (b.prompt.updated_at ?? -1) - (a.prompt.updated_at ?? -1) || (a.prompt.id < b.prompt.id ? -1 : 1);

// The assets come newest first, each with the prompts linked to it in the
// listing's order.
export function buildIndex(listing: PromptListing[], assets: AssetRecord[]): PromptIndex {
  const prompts: PromptEntry[] = listing.map((l) => ({ prompt: l.prompt, links: l.links.map((x) => ({ assetId: x.asset_id, role: x.role })) }));
  const byAsset = new Map<string, AssetPromptLink[]>();
  for (const l of listing)
    for (const x of l.links) {
      const own = byAsset.get(x.asset_id) ?? [];
      own.push({ prompt: l.prompt, role: x.role });
      byAsset.set(x.asset_id, own);
    }
  const prompted = assets
    .filter((a) => byAsset.has(a.id))
    .sort((a, b) => (b.created_at ?? 0) - (a.created_at ?? 0) || (a.id < b.id ? -1 : 1))
    .map((asset) => ({ asset, links: byAsset.get(asset.id)! }));
  return { prompts: prompts.sort(newest), assets: prompted };
}

// Every term (split on white space) is found in the title or the body, case aside.
export function matches(p: PromptRecord, query: string): boolean {
  const text = `${p.title ?? ""}\n${p.body}`.toLowerCase();
  return query
    .toLowerCase()
    .split(/\s+/)
    .filter(Boolean)
    .every((t) => text.includes(t));
}

export async function loadIndex(): Promise<PromptIndex> {
  const listing = await invoke("list_prompts");
  const ids = [...new Set(listing.flatMap((l) => l.links.map((x) => x.asset_id)))];
  const assets: AssetRecord[] = [];
  for (let i = 0; i < ids.length; i += SLICE) assets.push(...(await invoke("get_assets_by_ids", { assetIds: ids.slice(i, i + SLICE) })));
  return buildIndex(listing, assets);
}

export function usePromptIndex() {
  return useQuery({ queryKey: promptKeys.index, queryFn: loadIndex });
}

// Assets to link a prompt to: the newest ones, or those a search finds.
export function usePickable(query: string) {
  return useQuery({
    queryKey: promptKeys.pick(query),
    queryFn: ({ signal }) => (query.trim() ? invoke("search_assets", { query: query.trim(), limit: 200 }, { signal }) : invoke("list_assets", { limit: 200 }, { signal })),
  });
}

const titleOrNull = (title: string) => (title.trim() ? title.trim() : null);

export async function writePrompt(title: string, body: string): Promise<string> {
  const t = titleOrNull(title);
  return invoke("create_prompt", { title: t, body, kind: "manual" });
}

// The title is always sent: leaving it out would clear it.
export async function editPrompt(p: PromptRecord, title: string, body: string): Promise<void> {
  const t = titleOrNull(title);
  await invoke("update_prompt", { id: p.id, title: t, body });
}

// Where the form keeps a prompt being written (no id) or edited.
export const promptDraftName = (id?: string) => `prompt:${id ?? "new"}`;

export async function deletePrompt(id: string): Promise<void> {
  await invoke("delete_prompt", { id });
}

// Links one by one, so a failure names the asset it stopped at; the links
// made before it stay.
export async function linkPrompt(promptId: string, assetIds: string[], role: string): Promise<void> {
  for (const assetId of assetIds) await invoke("link_prompt", { assetId, promptId, role });
}

// A prompt unlinked from its last asset stays in the library.
export async function unlinkPrompt(p: PromptRecord, assetId: string): Promise<void> {
  await invoke("unlink_prompt", { assetId, promptId: p.id });
}

export function assemblePack(assetIds: string[]): Promise<PromptPack> {
  return invoke("assemble_pack", { assetIds });
}

// The pack as a person keeps it: the assembled text, then the files it refers to.
export function packText(pack: PromptPack): string {
  return pack.references.length ? `${pack.prompt}\n\n${pack.references.join("\n")}\n` : `${pack.prompt}\n`;
}
