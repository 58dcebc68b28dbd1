// The layer stack as a Photoshop file: one pixel layer per layer of the
// document, bottom first, with its name, place, opacity and visibility, and
// the flattened picture as the file's composite.
import { writePsdUint8Array, type Layer as PsdLayer } from "ag-psd";
import type { LayerDocument } from "./model";

export interface Raster {
  width: number;
  height: number;
  data: Uint8ClampedArray; // RGBA, row by row
}

// Where a layer lands on the canvas, in whole pixels, cut to the canvas:
// the part outside is not part of the picture.
export function pixelRect(doc: LayerDocument, l: { x: number; y: number; width: number; height: number }) {
  const left = Math.min(doc.width, Math.max(0, Math.round(l.x)));
  const top = Math.min(doc.height, Math.max(0, Math.round(l.y)));
  const right = Math.min(doc.width, Math.round(l.x + l.width));
  const bottom = Math.min(doc.height, Math.round(l.y + l.height));
  return { left, top, width: Math.max(0, right - left), height: Math.max(0, bottom - top) };
}

// `rasters` holds each layer's pixels over its pixelRect, by layer id.
export function composePsd(
  doc: LayerDocument,
  rasters: Map<string, Raster>,
  composite: Raster,
  names: (index: number) => string,
): Uint8Array {
  const children: PsdLayer[] = doc.layers.map((l, i) => {
    const r = pixelRect(doc, l);
    const raster = rasters.get(l.id);
    const layer: PsdLayer = {
      name: names(i),
      opacity: Math.min(1, Math.max(0, l.opacity)),
      hidden: !l.visible,
      left: r.left,
      top: r.top,
    };
    if (raster && raster.width > 0 && raster.height > 0) {
      if (raster.width !== r.width || raster.height !== r.height) throw new Error(`layer ${l.id}: pixels do not match its place`);
      layer.right = r.left + r.width;
      layer.bottom = r.top + r.height;
      layer.imageData = raster;
    } else {
      layer.right = r.left;
      layer.bottom = r.top;
    }
    return layer;
  });
  return writePsdUint8Array(
    { width: doc.width, height: doc.height, children, imageData: composite },
    { generateThumbnail: false },
  );
}

// Base64 of large data without building one huge argument list.
export function toBase64(bytes: Uint8Array): string {
  let out = "";
  const step = 3 * 0x2000; // whole groups of three bytes, so the pieces join
  for (let i = 0; i < bytes.length; i += step) {
    out += btoa(String.fromCharCode(...bytes.subarray(i, i + step)));
  }
  return out;
}
