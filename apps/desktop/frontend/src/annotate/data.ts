// The annotation editor's calls and query keys: the picture to draw on, the
// two ways a drawing is saved, an asset's annotation as the caption shows
// it, and which assets carry captions or annotations.
import { useSyncExternalStore } from "react";
import { useQuery } from "@tanstack/react-query";
import { invoke, type AssetRecord, type CaptionSectionRecord, type PromptedAssetRecord } from "../bridge";

export const annotateKeys = {
  all: ["annotate"] as const,
  of: (assetId: string) => ["annotate", "asset", assetId] as const,
  picture: (path: string) => ["annotate", "picture", path] as const,
  captioned: ["annotate", "captioned"] as const,
};

// The caption's section made of an annotation's words.
export const ANNOTATION_PREFIX = "anno:";

export function annotationSection(r: PromptedAssetRecord | null | undefined): CaptionSectionRecord | null {
  return r?.sections?.find((s) => typeof s.id === "string" && s.id.startsWith(ANNOTATION_PREFIX)) ?? null;
}

export function useAnnotationOf(assetId: string) {
  return useQuery({ queryKey: annotateKeys.of(assetId), queryFn: () => invoke("get_prompted_asset", { assetId }) });
}

// The picture as a data address: drawn on a canvas it can be exported,
// which a picture from the asset scheme cannot.
export function usePicture(path: string | null) {
  return useQuery({
    queryKey: annotateKeys.picture(path ?? ""),
    queryFn: () => invoke("read_image_data_url", { path: path! }),
    enabled: !!path,
    staleTime: Infinity,
    gcTime: 0,
  });
}

// Ids of the assets that carry a caption, for the grid's marks.
export function useCaptionedIds() {
  return useQuery({
    queryKey: annotateKeys.captioned,
    queryFn: async () => new Set(await invoke("list_captioned_asset_ids", {})),
  });
}

// One page of the assets with a caption or an annotation that the grid
// shows (none kept to a canvas), in the grid's order, with how many there are.
export async function listAnnotatedPage(
  offset: number,
  limit: number,
  sort: "newest" | "oldest" | "name",
  signal?: AbortSignal,
): Promise<{ assets: PromptedAssetRecord[]; count: number }> {
  const page = await invoke("list_prompted_assets", { offset, limit, sort }, { signal });
  if (Array.isArray(page)) throw new Error("list_prompted_assets: unexpected answer");
  return page;
}

export function saveAsAsset(dataUrl: string, fileName: string, annotationJson: string): Promise<AssetRecord> {
  return invoke("save_annotated_image", { dataUrl, fileName, annotationJson });
}

// A picture kept in the library's annotations folder only, to be passed on
// by its path.
export function saveAsFile(dataUrl: string, fileName: string, annotationJson: string): Promise<AssetRecord> {
  return invoke("save_annotation_temp", { dataUrl, fileName, annotationJson });
}

export function revealFile(path: string): Promise<null> {
  return invoke("reveal_path_in_explorer", { path });
}

// Where the editor keeps the unsaved marks of an asset's picture.
export const draftName = (assetId: string) => `annotate:${assetId}`;

// Which asset the editor is open on; the preview and the inspector open it,
// the library shows it.
let target: AssetRecord | null = null;
const listeners = new Set<() => void>();

export function openAnnotation(a: AssetRecord): void {
  target = a;
  listeners.forEach((f) => f());
}

export function closeAnnotation(): void {
  target = null;
  listeners.forEach((f) => f());
}

export function useAnnotationTarget(): AssetRecord | null {
  return useSyncExternalStore(
    (f) => {
      listeners.add(f);
      return () => listeners.delete(f);
    },
    () => target,
  );
}
