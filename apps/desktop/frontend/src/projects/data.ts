// Projects as the back end lists them, refetched when they change.
import { useEffect } from "react";
import { useQuery, useQueryClient, type QueryClient } from "@tanstack/react-query";
import { invoke, openDialog, type CommandAnswers } from "../bridge";
import { ASSET_WIDTH, assetPayload, assetSize, newId, parsePayload, promptPayload, type CanvasSnapshot } from "../canvas/model";
import type { ComposerState, Place } from "../generation/rules";

export type Project = CommandAnswers["list_projects"][number];
export type CreateResult = CommandAnswers["create_project"];
export type DeleteImpact = CommandAnswers["project_delete_impact"];

export const projectKeys = {
  all: ["projects-screen"] as const,
  list: ["projects-screen", "list"] as const,
  cover: (id: string) => ["projects-screen", "cover", id] as const,
  members: (id: string) => ["projects-screen", "members", id] as const,
  count: ["projects-screen", "count"] as const,
  impact: (id: string) => ["projects-screen", "impact", id] as const,
};

// Everything the screen shows is read again after one of its own changes.
export function rereadProjects(qc: QueryClient): void {
  void qc.invalidateQueries({ queryKey: projectKeys.all });
}

export function useProjectList() {
  return useQuery({
    queryKey: projectKeys.list,
    queryFn: async () => {
      const v = await invoke("list_projects");
      return Array.isArray(v) ? v.filter((p) => !p.archived_at) : [];
    },
  });
}

// The picture a project's card shows: its first member.
export function useCover(projectId: string, enabled: boolean) {
  return useQuery({
    queryKey: projectKeys.cover(projectId),
    queryFn: async () => (await invoke("list_assets", { projectId, limit: 1 }))[0] ?? null,
    enabled,
  });
}

export function useMembers(projectId: string) {
  return useQuery({ queryKey: projectKeys.members(projectId), queryFn: () => invoke("list_assets", { projectId, limit: 500 }) });
}

// How many assets the library holds: an empty one is offered the sample.
export function useAssetCount() {
  return useQuery({ queryKey: projectKeys.count, queryFn: () => invoke("count_assets", {}) });
}

// What deleting the project would touch, read fresh each time the dialog opens.
export function useDeleteImpact(projectId: string) {
  return useQuery({
    queryKey: projectKeys.impact(projectId),
    queryFn: async () => await invoke("project_delete_impact", { projectId }),
    gcTime: 0,
  });
}

// The sample project is known by its workspace key.
export function isSampleProject(p: Pick<Project, "workspace_path">): boolean {
  return p.workspace_path.startsWith("onboarding:v2:");
}

const placing = new Set<string>();

// The sample project's pictures go onto its canvas the first time it is
// opened, side by side, as pictures dropped from the library. A canvas
// that ever held a node is left as it is: a picture the user removed stays
// removed (it is only hidden). True when pictures were placed.
export async function placeSamplePictures(projectId: string): Promise<boolean> {
  if (placing.has(projectId)) return false;
  placing.add(projectId);
  try {
    const snap = await invoke("project_canvas_get", { projectId });
    if (!snap || typeof snap !== "object" || !("nodes" in snap) || !Array.isArray(snap.nodes) || snap.nodes.length > 0) return false;
    const assets = await invoke("list_assets", { projectId, limit: 2 });
    let x = 80;
    // Ids grow in the order of the import: the first sample comes first.
    for (const [i, a] of [...assets].sort((p, q) => (p.id < q.id ? -1 : 1)).entries()) {
      const size = assetSize(a.width, a.height);
      await invoke("project_canvas_node_create", {
        value: { id: newId("n"), projectId, kind: "asset", assetId: a.id, role: "reference", payloadJson: assetPayload(a.name, a.width, a.height), x, y: 80, ...size, zIndex: i + 1, positionLocked: false },
      });
      x += size.width + 24;
    }
    return assets.length > 0;
  } finally {
    placing.delete(projectId);
  }
}

// An id for the sample project, of the form its command requires.
export function sampleProjectId(): string {
  const c = globalThis.crypto;
  const tail = typeof c?.randomUUID === "function" ? c.randomUUID().replace(/-/g, "") : Math.random().toString(36).slice(2) + Date.now().toString(36);
  return `onboarding-${tail}`.slice(0, 80);
}

export type DeleteMode = "keep" | "delete_exclusive";

// What the deletion dialog lists, and whether the chosen mode may run.
export interface DeletePlan {
  blocked: boolean;
  kept: number;
  keptUnsafe: number;
  removed: number;
  removedFiles: number;
  // The exclusive deletion removes files for good: the name must be typed.
  needsName: boolean;
}

export function deletePlan(impact: DeleteImpact, mode: DeleteMode): DeletePlan {
  const blocked = impact.running_generation_count > 0 || impact.running_agent_count > 0;
  if (mode === "keep") return { blocked, kept: impact.project_asset_count, keptUnsafe: 0, removed: 0, removedFiles: 0, needsName: false };
  const p = impact.physical;
  return {
    blocked,
    kept: p.preserved_shared_count,
    keptUnsafe: p.preserved_unsafe_count,
    removed: p.exclusive_asset_count,
    removedFiles: p.exclusive_file_count,
    needsName: p.exclusive_asset_count > 0 || p.exclusive_file_count > 0,
  };
}

export function canConfirm(plan: DeletePlan, typed: string, name: string): boolean {
  if (plan.blocked) return false;
  return !plan.needsName || typed.trim() === name.trim();
}

export function formatTime(seconds: number): string {
  if (!seconds) return "";
  return new Date(seconds * 1000).toLocaleString("zh-CN", { year: "numeric", month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit" });
}

// A project whose name is still the provisional one, with its canvas, first
// creative thread and a view on that thread, made in one step: it is named
// after its first prompt later. Its workspace texts are its own.
export async function createUntitledProject(name: string, threadTitle: string): Promise<string> {
  const projectId = newId("project");
  const threadId = newId("t");
  const workspace = `canvas:${projectId}`;
  await invoke("project_canvas_materialize", {
    value: { projectId, name, workspacePath: workspace, workspaceKey: workspace, kind: "blank", titleSource: "default", draftJson: JSON.stringify({ schema_version: 1 }) },
    initialThreads: [{ id: threadId, projectId, title: threadTitle, origin: "direct" }],
    initialNodes: [],
    initialView: { projectId, panX: 0, panY: 0, zoom: 1, focusedThreadId: threadId, viewMode: "canvas", timelineScope: "focused" },
  });
  return projectId;
}

// How long a title made from a prompt may be, in characters.
export const PROMPT_TITLE_LENGTH = 24;

// A prompt as a project's title: its first line that says something, white
// space folded, cut with an ellipsis past the length.
export function titleFromPrompt(text: string): string | null {
  const line = text.split(/\r?\n/).map((l) => l.replace(/\s+/gu, " ").trim()).find((l) => l.length > 0);
  if (!line) return null;
  const chars = [...line];
  return chars.length > PROMPT_TITLE_LENGTH ? chars.slice(0, PROMPT_TITLE_LENGTH).join("").trimEnd() + "…" : line;
}

// The title the canvas's first prompt gives: of its prompt cards the one
// made first (hidden ones too: it was the first all the same).
export function firstPromptTitle(s: CanvasSnapshot | undefined): string | null {
  const prompts = (s?.nodes ?? [])
    .filter((n) => n.kind === "prompt")
    .sort((a, b) => a.createdAt - b.createdAt || (a.id < b.id ? -1 : 1));
  for (const n of prompts) {
    const text = parsePayload(n.payloadJson).text;
    const title = typeof text === "string" ? titleFromPrompt(text) : null;
    if (title) return title;
  }
  return null;
}

const titled = new Set<string>();

// An untitled project takes its name from its first prompt, once; a name
// the person gave is never replaced (the back end checks this too).
export function useTitleFromFirstPrompt(project: Project | undefined, snapshot: CanvasSnapshot | undefined): void {
  const qc = useQueryClient();
  const title = project?.title_source === "default" ? firstPromptTitle(snapshot) : null;
  const id = project?.id;
  useEffect(() => {
    if (!id || !title || titled.has(id)) return;
    titled.add(id);
    invoke("project_canvas_title_from_first_prompt", { projectId: id, title }).then(
      () => rereadProjects(qc),
      () => titled.delete(id),
    );
  }, [id, title, qc]);
}

// The project the page last made the active one: opening it again only
// records the opening.
let active: string | null = null;

export async function openProject(projectId: string): Promise<void> {
  if (active === projectId) {
    await invoke("project_canvas_touch", { projectId });
    return;
  }
  await invoke("set_active_project", { projectId });
  active = projectId;
}

export async function makeActive(projectId: string): Promise<void> {
  await invoke("set_active_project", { projectId });
  active = projectId;
}

// The folder a new project is made from, or null when the person backs out.
export async function chooseFolder(title: string): Promise<string | null> {
  const [path] = await openDialog({ title, directory: true });
  return path || null;
}

export async function createBlankProject(name: string): Promise<string> {
  return (await invoke("create_blank_project", { name })).project.name;
}

export async function createFolderProject(workspacePath: string): Promise<{ name: string; imported: number }> {
  const r = await invoke("create_project", { workspacePath });
  return { name: r.project.name, imported: r.imported_count };
}

// The sample project's id as the back end made it.
export async function createSampleProject(): Promise<string> {
  return (await invoke("create_onboarding_project", { projectId: sampleProjectId() })).project.id;
}

export async function renameProject(projectId: string, title: string): Promise<void> {
  await invoke("project_canvas_rename", { projectId, title });
}

// How many pictures the folder added since it was last read.
export async function refreshProject(projectId: string): Promise<number> {
  return (await invoke("refresh_project", { projectId })).added_count;
}

export async function addAssets(projectId: string, assetIds: string[]): Promise<void> {
  await invoke("add_assets_to_project", { projectId, assetIds });
}

// How many were taken out of the project.
export async function removeAssets(projectId: string, assetIds: string[]): Promise<number> {
  return await invoke("remove_assets_from_project", { projectId, assetIds });
}

// The exclusive deletion carries the plan's confirmation, so a plan changed
// since it was shown is refused by the back end.
export async function deleteProject(projectId: string, mode: DeleteMode, impact: DeleteImpact): Promise<void> {
  await invoke("delete_project", {
    projectId,
    mode,
    ...(mode === "delete_exclusive" ? { confirmation: impact.physical.confirmation } : {}),
  });
}

// The images interface runs outside the job system: its results are placed
// on the canvas as the outputs of a prompt in the thread.
export async function placeDirectResult(ids: string[], s: ComposerState, place: Place): Promise<void> {
  const records = await invoke("get_assets_by_ids", { assetIds: ids });
  const promptId = newId("n");
  const at = { x: 0, y: 0 };
  await invoke("project_canvas_node_create", {
    value: { id: promptId, projectId: place.projectId, threadId: place.threadId, kind: "prompt", payloadJson: promptPayload(s.prompt, { provider: s.provider, status: "done" }), x: at.x, y: at.y, width: 240, height: 140, zIndex: 1, positionLocked: false },
  });
  let x = at.x + 300;
  for (const [i, a] of records.entries()) {
    const id = newId("n");
    await invoke("project_canvas_node_create", {
      value: { id, projectId: place.projectId, threadId: place.threadId, kind: "asset", assetId: a.id, role: "output", payloadJson: assetPayload(a.name, a.width, a.height), x, y: at.y, ...assetSize(a.width, a.height), zIndex: 1, positionLocked: false },
    });
    await invoke("project_canvas_edge_create", { value: { id: newId("e"), projectId: place.projectId, threadId: place.threadId, fromNodeId: promptId, toNodeId: id, kind: "produced", ordinal: i } });
    x += ASSET_WIDTH + 24;
  }
}
