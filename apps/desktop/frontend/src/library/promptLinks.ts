// Prompts linked to the assets the inspector shows: the choice of prompts
// to link, what the selection shares, and the link calls. Prompt calls emit
// no event, so each change refreshes the keys that show links.
import { useMemo } from "react";
import { useQuery, useQueryClient, type QueryClient } from "@tanstack/react-query";
import { invoke, type PromptListing, type PromptRecord } from "../bridge";
import { promptKeys, linkPrompt, matches } from "../prompts/data";
import { keys } from "./keys";

export const linkKeys = {
  // Under the prompt screen's keys, so its changes refresh the choice too.
  choices: [...promptKeys.all, "inspector-choices"] as const,
  ofAsset: keys.prompts,
};

export function usePromptChoices() {
  return useQuery({ queryKey: linkKeys.choices, queryFn: () => invoke("list_prompts") });
}

export interface SharedPrompt {
  prompt: PromptRecord;
  // The selected assets that carry it, in the order given.
  assetIds: string[];
}

// The prompts linked to any of the assets, those carried by most first,
// then newest change first.
export function sharedPrompts(listing: PromptListing[], assetIds: readonly string[]): SharedPrompt[] {
  const order = new Map(assetIds.map((id, i) => [id, i]));
  const out: SharedPrompt[] = [];
  for (const l of listing) {
    const ids = [...new Set(l.links.map((x) => x.asset_id).filter((id) => order.has(id)))].sort((a, b) => order.get(a)! - order.get(b)!);
    if (ids.length) out.push({ prompt: l.prompt, assetIds: ids });
  }
  return out.sort(
    (a, b) => b.assetIds.length - a.assetIds.length || (b.prompt.updated_at ?? -1) - (a.prompt.updated_at ?? -1) || (a.prompt.id < b.prompt.id ? -1 : 1),
  );
}

// The prompts a search finds, newest change first.
export function findPrompts(listing: PromptListing[], query: string): PromptRecord[] {
  return listing
    .map((l) => l.prompt)
    .filter((p) => matches(p, query))
    .sort((a, b) => (b.updated_at ?? -1) - (a.updated_at ?? -1) || (a.id < b.id ? -1 : 1));
}

function refreshLinks(qc: QueryClient, assetIds: readonly string[]) {
  for (const id of assetIds) void qc.invalidateQueries({ queryKey: linkKeys.ofAsset(id) });
  void qc.invalidateQueries({ queryKey: promptKeys.all });
}

// Links stay made up to a failure; the keys are refreshed either way.
export async function linkToAssets(qc: QueryClient, promptId: string, assetIds: readonly string[], role: string): Promise<void> {
  try {
    await linkPrompt(promptId, [...assetIds], role);
  } finally {
    refreshLinks(qc, assetIds);
  }
}

export async function unlinkFromAssets(qc: QueryClient, promptId: string, assetIds: readonly string[]): Promise<void> {
  try {
    for (const assetId of assetIds) await invoke("unlink_prompt", { assetId, promptId });
  } finally {
    refreshLinks(qc, assetIds);
  }
}

// The link calls, refreshing the page's own queries.
export function useLinking() {
  const qc = useQueryClient();
  return useMemo(
    () => ({
      link: (promptId: string, assetIds: readonly string[], role: string) => linkToAssets(qc, promptId, assetIds, role),
      unlink: (promptId: string, assetIds: readonly string[]) => unlinkFromAssets(qc, promptId, assetIds),
    }),
    [qc],
  );
}
