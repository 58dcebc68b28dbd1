// The first-start guide's calls and query keys: the library's count that
// decides whether it opens, the sample project, the guided pack and the
// generation tools' health.
import { useQuery, type QueryClient } from "@tanstack/react-query";
import { EVENT, invoke } from "../bridge";
import { refreshAfter } from "../bridge/events";
import { keys as libraryKeys } from "../library/keys";
import { sharedKeys } from "../ui/shared";

export const firstStartKeys = {
  count: libraryKeys.count,
  codex: sharedKeys.codexHealth,
  dreamina: sharedKeys.dreaminaHealth,
};

export type Tool = "codex_health" | "dreamina_health";

export function useAssetCount() {
  return useQuery({ queryKey: firstStartKeys.count, queryFn: () => invoke("count_assets", {}) });
}

export function useToolHealth(command: Tool) {
  return useQuery({
    queryKey: command === "codex_health" ? firstStartKeys.codex : firstStartKeys.dreamina,
    queryFn: async () => (command === "dreamina_health" ? await invoke(command, { force: false }) : await invoke(command)),
  });
}

// A new project each time, with the sample assets; the projects and the
// library show it at once.
export async function createSampleProject(qc: QueryClient, now = Date.now()) {
  const r = await invoke("create_onboarding_project", { projectId: `onboarding-${now.toString(36)}` });
  void refreshAfter(qc, EVENT.projectsChanged);
  void refreshAfter(qc, EVENT.libraryAssetsChanged);
  return r;
}

// The folder the guided pack was written to.
export async function releasePresetPack(): Promise<string> {
  return await invoke("release_preset_pack", {});
}

export async function revealPath(path: string): Promise<void> {
  await invoke("reveal_path_in_explorer", { path });
}
