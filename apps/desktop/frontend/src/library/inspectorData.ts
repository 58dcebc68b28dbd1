// What the inspector reads of one asset and the changes it makes to it.
import { useQuery } from "@tanstack/react-query";
import { invoke, type CaptionSection } from "../bridge";
import { keys } from "./keys";

export function useAssetTags(assetId: string) {
  return useQuery({ queryKey: keys.assetTags(assetId), queryFn: () => invoke("list_asset_tags", { assetId }) });
}

export function useAssetCollections(assetId: string) {
  return useQuery({ queryKey: keys.assetCollections(assetId), queryFn: () => invoke("list_asset_collections", { assetId }) });
}

export function useAnalyses(assetId: string) {
  return useQuery({ queryKey: keys.analyses(assetId), queryFn: () => invoke("list_analyses_by_asset", { assetId }) });
}

export function usePromptsOf(assetId: string) {
  return useQuery({ queryKey: keys.prompts(assetId), queryFn: () => invoke("list_prompts_by_asset", { assetId }) });
}

// Only a generated asset has a session; the others would ask in vain.
export function useGenerationHistory(assetId: string, generated: boolean) {
  return useQuery({ enabled: generated, queryKey: keys.history(assetId), queryFn: () => invoke("generation_history", { assetId }) });
}

export function useGenerationGroup(assetId: string, generated: boolean) {
  return useQuery({ enabled: generated, queryKey: keys.group(assetId), queryFn: () => invoke("list_generation_group", { assetId }) });
}

// The name to give, or null when the typed one is to be put back: empty,
// or the name the asset has.
export function renameTo(typed: string, current: string): string | null {
  const name = typed.trim();
  return !name || name === current ? null : name;
}

export function renameAsset(id: string, newName: string) {
  return invoke("rename_asset", { id, newName });
}

export function deleteAnalysis(id: string) {
  return invoke("delete_analysis", { id });
}

export function saveCaption(analysisId: string, sections: CaptionSection[]) {
  return invoke("update_caption_sections", { id: analysisId, sections });
}
