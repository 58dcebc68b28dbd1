// Pixels of the document, made with the page's 2D canvas: text layers drawn,
// the stack flattened, layers cut to the canvas for the PSD, a layer cut out
// as JPEG for reading its text.
import { paintOrder, type Layer, type LayerDocument, type TextSettings } from "./model";
import { pixelRect, type Raster } from "./psd";

function canvas(width: number, height: number): [HTMLCanvasElement, CanvasRenderingContext2D] {
  const c = document.createElement("canvas");
  c.width = Math.max(1, Math.round(width));
  c.height = Math.max(1, Math.round(height));
  const ctx = c.getContext("2d");
  if (!ctx) throw new Error("canvas unavailable");
  return [c, ctx];
}

const images = new Map<string, Promise<HTMLImageElement>>();

// Decoded pictures are kept for the few data URLs in use.
export function loadImage(src: string): Promise<HTMLImageElement> {
  let p = images.get(src);
  if (!p) {
    p = new Promise((resolve, reject) => {
      const img = new Image();
      img.onload = () => resolve(img);
      img.onerror = () => reject(new Error("image could not be decoded"));
      img.src = src;
    });
    images.set(src, p);
    if (images.size > 64) images.delete(images.keys().next().value!);
    p.catch(() => images.delete(src));
  }
  return p;
}

export const fontOf = (t: TextSettings) =>
  `${t.bold ? "bold " : ""}${t.fontSize}px "${t.fontFamily.replace(/["\\]/gu, "")}", sans-serif`;

// Lines of the box: the given line breaks, and breaks where a line is wider
// than the box (between any two characters, as Chinese text wraps).
export function wrapLines(t: TextSettings, width: (s: string) => number): string[] {
  const out: string[] = [];
  for (const para of t.content.split("\n")) {
    let line = "";
    for (const ch of para) {
      if (line && width(line + ch) > t.boxWidth) {
        out.push(line);
        line = ch.trim() ? ch : "";
      } else line += ch;
    }
    out.push(line);
  }
  return out;
}

export function renderText(t: TextSettings): string {
  const [c, ctx] = canvas(t.boxWidth, t.boxHeight);
  ctx.font = fontOf(t);
  ctx.fillStyle = t.color;
  ctx.textBaseline = "top";
  const measure = (s: string) => ctx.measureText(s).width + Math.max(0, [...s].length - 1) * t.letterSpacing;
  const step = t.fontSize * t.lineHeight;
  wrapLines(t, measure).forEach((line, i) => {
    const w = measure(line);
    let x = t.align === "center" ? (t.boxWidth - w) / 2 : t.align === "right" ? t.boxWidth - w : 0;
    const y = i * step + (step - t.fontSize) / 2;
    if (t.letterSpacing === 0) return ctx.fillText(line, x, y);
    for (const ch of line) {
      ctx.fillText(ch, x, y);
      x += ctx.measureText(ch).width + t.letterSpacing;
    }
  });
  return c.toDataURL("image/png");
}

async function draw(ctx: CanvasRenderingContext2D, l: Layer, dx = 0, dy = 0) {
  const img = await loadImage(l.dataUrl);
  ctx.globalAlpha = l.opacity;
  ctx.drawImage(img, l.x - dx, l.y - dy, l.width, l.height);
  ctx.globalAlpha = 1;
}

async function flattenCanvas(doc: LayerDocument): Promise<[HTMLCanvasElement, CanvasRenderingContext2D]> {
  const [c, ctx] = canvas(doc.width, doc.height);
  for (const l of paintOrder(doc)) await draw(ctx, l);
  return [c, ctx];
}

export async function flatten(doc: LayerDocument): Promise<string> {
  const [c] = await flattenCanvas(doc);
  return c.toDataURL("image/png");
}

// Every layer's pixels over its place on the canvas, drawn at full opacity
// (the PSD keeps opacity as a layer setting), and the flattened picture.
export async function rasters(doc: LayerDocument): Promise<{ layers: Map<string, Raster>; composite: Raster }> {
  const layers = new Map<string, Raster>();
  for (const l of doc.layers) {
    const r = pixelRect(doc, l);
    if (r.width === 0 || r.height === 0) continue;
    const [, ctx] = canvas(r.width, r.height);
    await draw(ctx, { ...l, opacity: 1 }, r.left, r.top);
    const d = ctx.getImageData(0, 0, r.width, r.height);
    layers.set(l.id, { width: r.width, height: r.height, data: d.data });
  }
  const [, ctx] = await flattenCanvas(doc);
  const d = ctx.getImageData(0, 0, doc.width, doc.height);
  return { layers, composite: { width: doc.width, height: doc.height, data: d.data } };
}

// A layer as a JPEG on grey, scaled down until it fits `maxChars` of Base64.
export async function layerJpeg(l: Layer, maxChars: number): Promise<string> {
  const img = await loadImage(l.dataUrl);
  let scale = Math.min(1, 2048 / Math.max(l.width, l.height));
  for (let tries = 0; tries < 8; tries++) {
    const [c, ctx] = canvas(l.width * scale, l.height * scale);
    ctx.fillStyle = "#808080";
    ctx.fillRect(0, 0, c.width, c.height);
    ctx.drawImage(img, 0, 0, c.width, c.height);
    const b64 = c.toDataURL("image/jpeg", 0.9).split(",")[1] ?? "";
    if (b64.length <= maxChars) return b64;
    scale *= 0.7;
  }
  throw new Error("layer too large to read");
}

// The picture of a layer as PNG Base64, for splitting.
export async function layerPng(doc: LayerDocument, l: Layer): Promise<string> {
  const r = pixelRect(doc, l);
  const [c, ctx] = canvas(Math.max(1, r.width), Math.max(1, r.height));
  await draw(ctx, { ...l, opacity: 1 }, r.left, r.top);
  return c.toDataURL("image/png").split(",")[1] ?? "";
}
