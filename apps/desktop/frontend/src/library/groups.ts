// Generation groups: the results of one generation conversation together.
// The library lists one result per session; the groups of those results
// are asked in slices and each group is kept once, however many of its
// sessions the listing held.
import { useQuery } from "@tanstack/react-query";
import { invoke, type AssetRecord } from "../bridge";

export const groupKeys = {
  all: ["library-groups"] as const,
};

export interface GenerationGroup {
  // The ids of its assets, sorted: the same group from any of its members.
  key: string;
  assets: AssetRecord[];
  newest: number;
}

const PAGE = 500;
const SLICE = 200;

function isGroupMap(v: unknown): v is Record<string, AssetRecord[]> {
  return !!v && typeof v === "object" && !Array.isArray(v) &&
    Object.values(v).every((g) => Array.isArray(g) && g.every((a) => !!a && typeof a === "object" && typeof (a as { id?: unknown }).id === "string"));
}

// Each group once, the one with the newest result first.
export function distinctGroups(answers: Record<string, AssetRecord[]>[]): GenerationGroup[] {
  const byKey = new Map<string, GenerationGroup>();
  for (const answer of answers)
    for (const members of Object.values(answer)) {
      if (members.length === 0) continue;
      const assets = [...members].sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
      const key = assets.map((a) => a.id).join(",");
      if (!byKey.has(key)) byKey.set(key, { key, assets, newest: Math.max(...assets.map((a) => a.created_at ?? 0)) });
    }
  return [...byKey.values()].sort((a, b) => b.newest - a.newest || (a.key < b.key ? -1 : 1));
}

export async function loadGroups(): Promise<GenerationGroup[]> {
  // A page leaves out the repeats of a session it holds, so it may be short
  // before the end: the count says where the end is.
  const total = await invoke("count_assets", {});
  const generated: string[] = [];
  for (let offset = 0; offset < total; offset += PAGE)
    for (const a of await invoke("list_assets", { offset, limit: PAGE })) if (a.generation_session_id) generated.push(a.id);
  const answers: Record<string, AssetRecord[]>[] = [];
  for (let i = 0; i < generated.length; i += SLICE) {
    const answer = await invoke("list_generation_groups", { assetIds: generated.slice(i, i + SLICE) });
    if (!isGroupMap(answer)) throw new Error("list_generation_groups: unexpected answer");
    answers.push(answer);
  }
  return distinctGroups(answers);
}

export function useGroups() {
  return useQuery({ queryKey: groupKeys.all, queryFn: loadGroups });
}

// One group's assets, by any of its members; a member hidden since or
// deleted gives an empty group.
export function loadGroup(assetId: string): Promise<AssetRecord[]> {
  return invoke("list_generation_group", { assetId });
}
