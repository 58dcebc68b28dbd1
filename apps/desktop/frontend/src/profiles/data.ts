// The profiles screen's calls to the back end, its query keys and what a
// change it made itself refreshes.
import { useQuery, type QueryClient } from "@tanstack/react-query";
import { errorText, EVENT, invoke } from "../bridge";
import { refreshAfter } from "../bridge/events";
import { fetchProfiles, sharedKeys } from "../ui/shared";
import { BRAND_OBSERVATION, toEdits, type Profile, type Rule } from "./model";

export const profileKeys = {
  // Other screens pick a profile from the same list.
  list: sharedKeys.profiles,
  profile: (id: string) => ["visual_profile_get", id] as const,
  folderPreview: (folderId: string) => ["visual_profile_preview", folderId] as const,
  inputPreview: (assetIds: string[]) => ["visual_profile_input_preview", assetIds] as const,
};

export interface Generated {
  imagePath: string;
  prompt: string;
  service: string;
}

// A stable key for a set of assets, so that extracting the same set again
// makes a new version of the same source.
export function scopeKeyOf(ids: string[]): string {
  let h = 0xcbf29ce484222325n;
  for (const ch of new TextEncoder().encode([...ids].sort().join("\n"))) {
    h ^= BigInt(ch);
    h = (h * 0x100000001b3n) & 0xffffffffffffffffn;
  }
  return "assets-" + h.toString(16).padStart(16, "0");
}

export function useProfileList() {
  return useQuery({ queryKey: profileKeys.list, queryFn: () => fetchProfiles() });
}

export function useProfile(id: string) {
  return useQuery({ queryKey: profileKeys.profile(id), queryFn: async () => await invoke("visual_profile_get", { profileId: id }) });
}

export function useFolderPreview(folderId: string) {
  return useQuery({
    queryKey: profileKeys.folderPreview(folderId),
    enabled: !!folderId,
    queryFn: async ({ signal }) => await invoke("visual_profile_preview", { folderId }, { signal }),
  });
}

export function useInputPreview(assetIds: string[]) {
  return useQuery({
    queryKey: profileKeys.inputPreview(assetIds),
    enabled: assetIds.length > 0,
    queryFn: async ({ signal }) => await invoke("visual_profile_input_preview", { assetIds }, { signal }),
  });
}

export interface ObserveProgress {
  done: number;
  total: number;
  failed: string[];
}

// Asks image understanding for the brand observations the assets lack, one
// after the other; a failure is noted and the rest still go.
export async function observeAssets(ids: string[], progress: (p: ObserveProgress) => void): Promise<void> {
  const failed: string[] = [];
  progress({ done: 0, total: ids.length, failed: [] });
  for (let i = 0; i < ids.length; i++) {
    try {
      await invoke("codex_describe_asset", { assetId: ids[i], instruction: BRAND_OBSERVATION, jobId: `brand-${ids[i]}` });
    } catch (e) {
      failed.push(errorText(e));
    }
    progress({ done: i + 1, total: ids.length, failed: [...failed] });
  }
}

// The cloud extraction names the assets the user saw, so that a folder
// changed meanwhile is refused rather than read.
export async function extractFromFolder(folderId: string, cloud: boolean, expectedAssetIds: string[]): Promise<Profile> {
  return cloud
    ? await invoke("visual_profile_cloud_extract", { folderId, expectedAssetIds })
    : await invoke("visual_profile_extract", { folderId });
}

export async function extractFromAssets(assetIds: string[], name: string, requirements: string): Promise<Profile> {
  return await invoke("visual_profile_extract_inputs", { scopeKey: scopeKeyOf(assetIds), name: name.trim(), assetIds, requirements });
}

export const saveDraft = (profileId: string, rules: Rule[]) => invoke("visual_profile_update_draft", { profileId, rules: toEdits(rules) });
export const confirmProfile = (profileId: string) => invoke("visual_profile_confirm", { profileId });
export const generateValidation = (profileId: string, theme: string) => invoke("visual_profile_generate_validation", { profileId, theme: theme.trim() });
export const discardValidation = (imagePath: string) => invoke("visual_profile_discard_validation", { imagePath });

export async function deleteProfile(qc: QueryClient, profileId: string): Promise<void> {
  await invoke("visual_profile_delete", { profileId });
  qc.removeQueries({ queryKey: profileKeys.profile(profileId) });
  void qc.invalidateQueries({ queryKey: profileKeys.list });
}

// A profile made or changed here: its own answer is the stored one, the
// list's version and counts are read again.
export function profileMade(qc: QueryClient): void {
  void qc.invalidateQueries({ queryKey: profileKeys.list });
}

export function profileStored(qc: QueryClient, id: string, next: Profile): void {
  qc.setQueryData(profileKeys.profile(id), next);
  void qc.invalidateQueries({ queryKey: profileKeys.list });
}

// A kept validation image is a new asset of the library, and the profile
// lists its validation images.
export async function keepValidation(qc: QueryClient, profileId: string, imagePath: string) {
  const a = await invoke("visual_profile_confirm_validation", { profileId, imagePath });
  void refreshAfter(qc, EVENT.libraryAssetsChanged);
  void qc.invalidateQueries({ queryKey: profileKeys.profile(profileId) });
  return a;
}
