// What the canvas screen reads and writes outside the editor's history: the
// canvas and the pictures it shows, the draft, the stored view, the threads,
// and the program's own placing. The back end's changes of a canvas reach
// it through the event table.
import { useEffect, useState } from "react";
import { useQuery, useQueryClient, type QueryClient } from "@tanstack/react-query";
import type { Viewport } from "@xyflow/react";
import { invoke, type CommandArgs } from "../bridge";
import { useLatest } from "../ui/useLatest";
import { canvasKeys } from "./keys";
import { readCanvas } from "./place";
import { layoutOf, withNodes, type CanvasDraft, type CanvasNode, type CanvasSnapshot } from "./model";

export { canvasKeys };

export function useCanvas(projectId: string) {
  return useQuery({ queryKey: canvasKeys.snapshot(projectId), queryFn: () => readCanvas(projectId) });
}

export function refreshCanvas(qc: QueryClient, projectId: string): void {
  void qc.invalidateQueries({ queryKey: canvasKeys.snapshot(projectId) });
}

// The assets the cards show, for their thumbnails and names.
export function useCanvasAssets(projectId: string, assetIds: string[]) {
  return useQuery({
    queryKey: canvasKeys.assetsOf(projectId, assetIds),
    queryFn: () => invoke("get_assets_by_ids", { assetIds }),
    enabled: assetIds.length > 0,
  });
}

// Library assets dropped on the canvas, in the order of the ids.
export const readAssets = (assetIds: string[]) => invoke("get_assets_by_ids", { assetIds });

// A picture pasted from the system, as an asset of the project.
export const importPasted = (projectId: string, dataUrl: string, fileName: string | null) =>
  invoke("import_image_bytes", { dataUrl, fileName, projectId, source: "pasted" });

export const writeDraft = (projectId: string, draft: CanvasDraft) =>
  invoke("project_canvas_update_draft", { projectId, draftJson: JSON.stringify(draft) });

export const createThread = (projectId: string, id: string, title: string) =>
  invoke("project_thread_create", { value: { id, projectId, title, origin: "direct" } });
export const archiveThread = (threadId: string) => invoke("project_thread_archive", { threadId });
export const restoreThread = (threadId: string) => invoke("project_thread_restore", { threadId });

// Cards the program made, written where they were settled: not a step of
// the person's history.
export const placeSettled = (nodes: CanvasNode[], moves: ReadonlyMap<string, { x: number; y: number }>) =>
  Promise.all(
    nodes
      .filter((n) => moves.has(n.id))
      .map((n) => invoke("project_canvas_node_update", { nodeId: n.id, value: layoutOf(n, { position: moves.get(n.id)! }) })),
  );

// Nodes a write answered stand in the kept canvas for the stored ones.
export function keepAnswered(qc: QueryClient, projectId: string, answered: CanvasNode[]): void {
  qc.setQueryData<CanvasSnapshot>(canvasKeys.snapshot(projectId), (s) => (s ? withNodes(s, answered) : s));
}

export type ViewValue = CommandArgs["project_canvas_view_upsert"]["value"];

// Stores the view; the canvas kept for the next opening holds the view as
// stored.
export async function writeView(qc: QueryClient, value: ViewValue, flush: boolean): Promise<void> {
  const stored = await invoke(flush ? "project_canvas_view_flush" : "project_canvas_view_upsert", { value });
  qc.setQueryData<CanvasSnapshot>(canvasKeys.snapshot(value.projectId), (s) => (s ? { ...s, view: stored } : s));
}

// The view stored with a thread chosen: the canvas is read again after it.
export const writeThreadView = (value: ViewValue) => invoke("project_canvas_view_upsert", { value });

export const VIEW_SAVE_DELAY = 400;

// The stored view follows pan and zoom a moment after they stop, and not
// while `busy` (the view pressed or moving again): the write's answer
// renders the canvas screen, a stall in the middle of the next stroke. Once
// a view has waited for that moment, the closing canvas writes the last one
// again, at once.
export class ViewSaver {
  private timer: ReturnType<typeof setTimeout> | undefined;
  private last: Viewport | null = null;

  constructor(
    private readonly delay = VIEW_SAVE_DELAY,
    private readonly busy: () => boolean = () => false,
  ) {}

  save(vp: Viewport, write: (vp: Viewport, flush: boolean) => void, flush = false): void {
    this.last = vp;
    clearTimeout(this.timer);
    if (flush) write(vp, true);
    else this.later(vp, write);
  }

  private later(vp: Viewport, write: (vp: Viewport, flush: boolean) => void) {
    this.timer = setTimeout(() => (this.busy() ? this.later(vp, write) : write(vp, false)), this.delay);
  }

  close(write: (vp: Viewport, flush: boolean) => void): void {
    if (this.timer !== undefined && this.last) this.save(this.last, write, true);
  }
}

// The view's saving for one canvas: `value` is what a view is stored as,
// read when it is written; the canvas closing, or the page going away,
// flushes it.
export function useViewSaving(value: (vp: Viewport) => ViewValue, fail: (e: unknown) => void, busy?: () => boolean) {
  const qc = useQueryClient();
  const [saver] = useState(() => new ViewSaver(VIEW_SAVE_DELAY, busy));
  const write = (vp: Viewport, flush: boolean) => void writeView(qc, value(vp), flush).catch(fail);
  const latest = useLatest(write);
  useEffect(() => {
    const flush = () => saver.close(latest);
    window.addEventListener("beforeunload", flush);
    return () => {
      window.removeEventListener("beforeunload", flush);
      flush();
    };
  }, [saver, latest]);
  return (vp: Viewport, flush = false) => saver.save(vp, write, flush);
}
