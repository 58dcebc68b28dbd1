// Where a picture or a job's card stands on a project canvas, and the
// address that opens that canvas centred on it ("#/projects/<id>?focus=<node>").
import { invoke } from "../bridge";

export interface CanvasLocation {
  projectId: string;
  nodeId: string;
  threadId: string | null;
}

function locationOf(v: unknown): CanvasLocation | null {
  if (!v || typeof v !== "object") return null;
  const o = v as Record<string, unknown>;
  if (typeof o.projectId !== "string" || typeof o.nodeId !== "string") return null;
  return { projectId: o.projectId, nodeId: o.nodeId, threadId: typeof o.threadId === "string" ? o.threadId : null };
}

// The one visible card that shows the asset, or null when none does; the
// back end refuses (and says so) when several cards show it.
export async function locateAsset(assetId: string): Promise<CanvasLocation | null> {
  return locationOf(await invoke("project_canvas_for_asset", { assetId }));
}

// The node, once the back end has confirmed it is still a visible card of
// its thread.
export async function locateNode(projectId: string, threadId: string, nodeId: string): Promise<CanvasLocation | null> {
  return locationOf(await invoke("project_canvas_for_node", { projectId, threadId, nodeId }));
}

export function canvasAddress(loc: Pick<CanvasLocation, "projectId" | "nodeId">): string {
  return `#/projects/${encodeURIComponent(loc.projectId)}?focus=${encodeURIComponent(loc.nodeId)}`;
}

export function focusOf(hash: string): string | null {
  const q = hash.split("?")[1];
  if (!q) return null;
  return new URLSearchParams(q).get("focus")?.trim() || null;
}

// The address without its focus, once the canvas has gone there: going
// back to the screen later does not jump to the card again.
export function withoutFocus(hash: string): string {
  const [path, q] = hash.split("?");
  if (!q) return hash;
  const p = new URLSearchParams(q);
  p.delete("focus");
  const rest = p.toString();
  return rest ? `${path}?${rest}` : path;
}

export function openCanvasAt(loc: Pick<CanvasLocation, "projectId" | "nodeId">): void {
  history.pushState(null, "", canvasAddress(loc));
  window.dispatchEvent(new HashChangeEvent("hashchange"));
}

// Opens the canvas that shows the asset, on its card; the text to tell
// when no canvas shows it (a refusal of the back end is thrown as it came).
export async function showAssetOnCanvas(assetId: string, notPlaced: string): Promise<string | null> {
  const loc = await locateAsset(assetId);
  if (!loc) return notPlaced;
  openCanvasAt(loc);
  return null;
}
