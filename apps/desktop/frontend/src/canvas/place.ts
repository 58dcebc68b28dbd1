// Library pictures placed on a project's canvas from outside it (the
// library's menu): as cards beside what the canvas holds, one step of that
// canvas's history, so Ctrl+Z there takes them back.
import { BridgeError, invoke } from "../bridge";
import { Editor } from "./editor/editor";
import { GAP } from "./editor/placement";
import type { CanvasSnapshot } from "./model";

// The canvas, creating its row first for a project that has none yet.
export async function readCanvas(projectId: string): Promise<CanvasSnapshot> {
  try {
    return await invoke("project_canvas_get", { projectId });
  } catch (e) {
    if (!(e instanceof BridgeError) || !e.message.startsWith("not found: project canvas")) throw e;
    await invoke("project_canvas_ensure", { projectId });
    return await invoke("project_canvas_get", { projectId });
  }
}

// To the right of the cards there are, level with the top one; on an empty
// canvas where its view was left.
export function besideAll(s: CanvasSnapshot): { x: number; y: number } {
  const shown = s.nodes.filter((n) => n.hiddenAt == null);
  if (!shown.length) {
    const v = s.view;
    return v ? { x: Math.round(-v.panX / (v.zoom || 1)) + 80, y: Math.round(-v.panY / (v.zoom || 1)) + 80 } : { x: 0, y: 0 };
  }
  return { x: Math.max(...shown.map((n) => n.x + n.width)) + GAP * 2, y: Math.min(...shown.map((n) => n.y)) };
}

// The new cards' ids; a refusal is thrown.
export async function placeOnCanvas(projectId: string, assetIds: string[]): Promise<string[]> {
  const snap = await readCanvas(projectId);
  const records = await invoke("get_assets_by_ids", { assetIds });
  let failure: unknown;
  const editor = new Editor({
    projectId,
    snapshot: () => snap,
    selection: () => ({ nodes: [], edges: [], groups: [] }),
    select: () => {},
    focused: () => null,
    ensureThread: async () => null,
    centre: () => besideAll(snap),
    reread: () => {},
    failed: (e) => (failure = e),
  });
  const made = await editor.addAssets(records, besideAll(snap));
  if (failure !== undefined) throw failure;
  return made;
}
