// Images dragged out of the source browser: the page script puts a payload
// on the drag, under its own type and as prefixed plain text, since a
// native drag may carry only the standard text types across views.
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

// Kept here too for the library's own drop of a page's image.
export { captureSourceImage } from "./data";
