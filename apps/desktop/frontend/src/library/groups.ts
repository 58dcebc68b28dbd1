// Generation groups: the results of one generation conversation together.
// The groups of the generated assets are asked in slices and each group is
// kept once, whichever of its members it was asked by.
import { useMemo } from "react";
import { useInfiniteQuery } from "@tanstack/react-query";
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
// The first slice fills a screen or two of rows, so the list is drawn
// without waiting for a hundred groups' pictures; later slices are longer.
const FIRST_SLICE = 60;
const FIRST_IDS = 2 * FIRST_SLICE;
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
// a group that came back is not asked about again. Each step asks the
// groups of one slice, so a screen of groups needs one or two calls.
export class GroupCursor {
  private readonly ids: string[] = [];
  private readonly grouped = new Set<string>();
  private at = 0;
  private count: number | undefined;
  private allRead = false;
  done = false;

  private async readIds(signal?: AbortSignal): Promise<void> {
    const offset = this.ids.length;
    const limit = offset === 0 ? FIRST_IDS : ID_PAGE;
    const page = await invoke("list_library_view", { filter: GENERATED, sort: "newest", offset, limit, idsOnly: true }, { signal });
    const ids = page.ids ?? [];
    this.ids.push(...ids);
    this.count = page.count;
    if (ids.length < limit || (this.count !== undefined && this.ids.length >= this.count)) this.allRead = true;
  }

  // The next slice's groups, or null once every generated asset is grouped.
  async next(signal?: AbortSignal): Promise<Record<string, AssetRecord[]> | null> {
    const slice: string[] = [];
    const size = this.at === 0 ? FIRST_SLICE : SLICE;
    while (slice.length < size) {
      if (this.at === this.ids.length) {
        if (this.allRead) break;
        await this.readIds(signal);
        continue;
      }
      const id = this.ids[this.at++];
      if (!this.grouped.has(id)) slice.push(id);
    }
    if (slice.length === 0) {
      this.done = true;
      return null;
    }
    const answer = await invoke("list_generation_groups", { assetIds: slice }, { signal });
    if (!isGroupMap(answer)) throw new Error("list_generation_groups: unexpected answer");
    for (const members of Object.values(answer)) for (const a of members) this.grouped.add(a.id);
    if (this.allRead && this.at === this.ids.length) this.done = true;
    return answer;
  }
}

export async function loadGroups(): Promise<GenerationGroup[]> {
  const cursor = new GroupCursor();
  const answers: Record<string, AssetRecord[]>[] = [];
  for (let answer = await cursor.next(); answer; answer = cursor.done ? null : await cursor.next()) answers.push(answer);
  return distinctGroups(answers);
}

interface GroupStep {
  answer: Record<string, AssetRecord[]> | null;
  cursor: GroupCursor;
}

// The groups a slice at a time: the first at once, the next as the list's
// end comes into sight.
export function useGroups() {
  const q = useInfiniteQuery({
    queryKey: groupKeys.all,
    initialPageParam: null as GroupCursor | null,
    queryFn: async ({ pageParam, signal }): Promise<GroupStep> => {
      const cursor = pageParam ?? new GroupCursor();
      return { answer: await cursor.next(signal), cursor };
    },
    getNextPageParam: (last) => (last.cursor.done ? undefined : last.cursor),
  });
  const pages = q.data?.pages;
  const groups = useMemo(() => (pages ? distinctGroups(pages.flatMap((p) => (p.answer ? [p.answer] : []))) : undefined), [pages]);
  return { groups, error: q.error, isPending: q.isPending, hasMore: q.hasNextPage, more: q.fetchNextPage, loadingMore: q.isFetchingNextPage };
}

// One group's assets, by any of its members; a member hidden since or
// deleted gives an empty group.
export function loadGroup(assetId: string): Promise<AssetRecord[]> {
  return invoke("list_generation_group", { assetId });
}
