// Images dragged out of the source browser: the page script puts a payload
// on the drag, under its own type and as prefixed plain text, since a
// native drag may carry only the standard text types across views.
import { invoke, type AssetRecord } from "../bridge";

export const SOURCE_DRAG_TYPE = "application/x-lumenarch-explorer";
export const SOURCE_TEXT_PREFIX = "lumenarch-explorer:";

export interface SourceImage {
  imageUrl: string;
  pageUrl: string;
}

function parsePayload(text: string): SourceImage | null {
  try {
    const v = JSON.parse(text) as { version?: unknown; imageUrl?: unknown; pageUrl?: unknown };
    if (v?.version !== 1 || typeof v.imageUrl !== "string" || typeof v.pageUrl !== "string") return null;
    return { imageUrl: v.imageUrl, pageUrl: v.pageUrl };
  } catch {
    return null;
  }
}

// The image a drop carries from the source browser, if any.
export function sourceImageOf(data: Pick<DataTransfer, "getData">): SourceImage | null {
  const own = data.getData(SOURCE_DRAG_TYPE);
  if (own) return parsePayload(own);
  const text = data.getData("text/plain");
  return text.startsWith(SOURCE_TEXT_PREFIX) ? parsePayload(text.slice(SOURCE_TEXT_PREFIX.length)) : null;
}

// While dragging only the types can be read: a drag that may be one.
export function mayCarrySourceImage(data: Pick<DataTransfer, "types">): boolean {
  const types = [...data.types];
  if (types.includes("application/x-lumenarch-assets") || types.includes("Files")) return false;
  return types.includes(SOURCE_DRAG_TYPE) || types.includes("text/plain");
}

// Downloads the image through the browser's own session and imports it,
// into the project when one is given.
export function captureSourceImage(image: SourceImage, projectId?: string): Promise<AssetRecord> {
  return invoke("capture_source_browser_image", {
    imageUrl: image.imageUrl,
    pageUrl: image.pageUrl,
    projectId: projectId ?? null,
  });
}
