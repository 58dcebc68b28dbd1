// The prompt library's calls and query keys. The back end lists prompts
// only by asset, so the library is gathered from every asset's links; a
// prompt written here and not yet linked is kept for the session.
import { useEffect } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { EVENTS, invoke, listen, type AssetPromptLink, type AssetRecord, type PromptPack, type PromptRecord } from "../bridge";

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

const PAGE = 500;
const PARALLEL = 6;

// Prompts written in this session that no asset links yet.
const unlinked = new Map<string, PromptRecord>();

export function forgetWritten(): void {
  unlinked.clear();
}

// Newest change first; prompts without times last.
const newest = (a: PromptEntry, b: PromptEntry) => (b.prompt.updated_at ?? -1) - (a.prompt.updated_at ?? -1) || (a.prompt.id < b.prompt.id ? -1 : 1);

export function buildIndex(assets: AssetRecord[], links: Map<string, AssetPromptLink[]>, written: Iterable<PromptRecord> = []): PromptIndex {
  const byId = new Map<string, PromptEntry>();
  const prompted: PromptedAsset[] = [];
  for (const asset of assets) {
    const own = links.get(asset.id) ?? [];
    if (own.length === 0) continue;
    prompted.push({ asset, links: own });
    for (const l of own) {
      const e = byId.get(l.prompt.id) ?? { prompt: l.prompt, links: [] };
      e.links.push({ assetId: asset.id, role: l.role });
      byId.set(l.prompt.id, e);
    }
  }
  for (const p of written) if (!byId.has(p.id)) byId.set(p.id, { prompt: p, links: [] });
  return { prompts: [...byId.values()].sort(newest), assets: prompted };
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

async function allAssets(): Promise<AssetRecord[]> {
  const out: AssetRecord[] = [];
  for (let offset = 0; ; offset += PAGE) {
    const page = await invoke("list_assets", { limit: PAGE, offset });
    out.push(...page);
    if (page.length < PAGE) return out;
  }
}

export async function loadIndex(): Promise<PromptIndex> {
  const assets = await allAssets();
  const links = new Map<string, AssetPromptLink[]>();
  let next = 0;
  const worker = async () => {
    while (next < assets.length) {
      const a = assets[next++];
      links.set(a.id, await invoke("list_prompts_by_asset", { assetId: a.id }));
    }
  };
  await Promise.all(Array.from({ length: Math.min(PARALLEL, assets.length) }, worker));
  for (const l of links.values()) for (const x of l) unlinked.delete(x.prompt.id);
  return buildIndex(assets, links, unlinked.values());
}

export function usePromptIndex() {
  return useQuery({ queryKey: promptKeys.index, queryFn: loadIndex });
}

// Assets come and go with the library.
export function usePromptEvents(): void {
  const qc = useQueryClient();
  useEffect(() => listen(EVENTS.assetsChanged, () => void qc.invalidateQueries({ queryKey: promptKeys.all })), [qc]);
}

// Assets to link a prompt to: the newest ones, or those a search finds.
export function usePickable(query: string) {
  return useQuery({
    queryKey: promptKeys.pick(query),
    queryFn: () => (query.trim() ? invoke("search_assets", { query: query.trim(), limit: 200 }) : invoke("list_assets", { limit: 200 })),
  });
}

const titleOrNull = (title: string) => (title.trim() ? title.trim() : null);

export async function writePrompt(title: string, body: string): Promise<string> {
  const t = titleOrNull(title);
  const id = await invoke("create_prompt", { title: t, body, kind: "manual" });
  unlinked.set(id, { id, title: t, body, kind: "manual", source_model: null, created_at: null, updated_at: null });
  return id;
}

// The title is always sent: leaving it out would clear it.
export async function editPrompt(p: PromptRecord, title: string, body: string): Promise<void> {
  const t = titleOrNull(title);
  await invoke("update_prompt", { id: p.id, title: t, body });
  const kept = unlinked.get(p.id);
  if (kept) unlinked.set(p.id, { ...kept, title: t, body });
}

export async function deletePrompt(id: string): Promise<void> {
  await invoke("delete_prompt", { id });
  unlinked.delete(id);
}

// Links one by one, so a failure names the asset it stopped at; the links
// made before it stay.
export async function linkPrompt(promptId: string, assetIds: string[], role: string): Promise<void> {
  for (const assetId of assetIds) await invoke("link_prompt", { assetId, promptId, role });
}

// A prompt unlinked from its last asset stays in the library for the session.
export async function unlinkPrompt(p: PromptRecord, assetId: string): Promise<void> {
  await invoke("unlink_prompt", { assetId, promptId: p.id });
  unlinked.set(p.id, p);
}

export function assemblePack(assetIds: string[]): Promise<PromptPack> {
  return invoke("assemble_pack", { assetIds });
}

// The pack as a person keeps it: the assembled text, then the files it refers to.
export function packText(pack: PromptPack): string {
  return pack.references.length ? `${pack.prompt}\n\n${pack.references.join("\n")}\n` : `${pack.prompt}\n`;
}
