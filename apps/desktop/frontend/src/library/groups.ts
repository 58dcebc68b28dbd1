// Generation groups: the results of one generation conversation together.
// The groups of the generated assets are asked in slices and each group is
// kept once, whichever of its members it was asked by.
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

const ID_PAGE = 5000;
const SLICE = 200;
const GENERATED = { smart: "source:generated" };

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

// Only the generated assets are read, as ids, a page at a time: reading the
// whole library for them took seconds on a large one. An id already inside
// a group that came back is not asked about again.
export async function loadGroups(): Promise<GenerationGroup[]> {
  const generated: string[] = [];
  for (let offset = 0; ; offset += ID_PAGE) {
    const page = await invoke("list_library_view", { filter: GENERATED, sort: "newest", offset, limit: ID_PAGE, idsOnly: true });
    const ids = page.ids ?? [];
    generated.push(...ids);
    if (ids.length < ID_PAGE || (page.count !== undefined && generated.length >= page.count)) break;
  }
  const answers: Record<string, AssetRecord[]>[] = [];
  const grouped = new Set<string>();
  for (let i = 0; i < generated.length; ) {
    const slice: string[] = [];
    for (; i < generated.length && slice.length < SLICE; i++) if (!grouped.has(generated[i])) slice.push(generated[i]);
    if (slice.length === 0) break;
    const answer = await invoke("list_generation_groups", { assetIds: slice });
    if (!isGroupMap(answer)) throw new Error("list_generation_groups: unexpected answer");
    for (const members of Object.values(answer)) for (const a of members) grouped.add(a.id);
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
