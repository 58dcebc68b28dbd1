// The data every screen shares, one query and one key per kind: the
// account, the project list, the visual profile list and the generation
// engines' health. Screens read them through these; the events that change
// them are mapped once, at the root (bridge/events.ts), so a change made on
// one screen is what every other screen shows.
import { invoke, type Project, type VisualProfileSummary } from "../bridge";

export const sharedKeys = {
  account: ["cloud_auth_snapshot"] as const,
  projects: ["list_projects"] as const,
  profiles: ["visual_profile_list"] as const,
  codexHealth: ["codex_health"] as const,
  dreaminaHealth: ["dreamina_health"] as const,
};

// Projects that are not archived.
export async function fetchProjects(): Promise<Project[]> {
  const answer = await invoke("list_projects");
  return Array.isArray(answer) ? answer.filter((p) => typeof p?.id === "string" && !p.archived_at) : [];
}

export async function fetchProfiles(): Promise<VisualProfileSummary[]> {
  const answer = await invoke("visual_profile_list", {});
  return Array.isArray(answer) ? answer : [];
}
