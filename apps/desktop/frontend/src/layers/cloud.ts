// The cloud's two jobs for the editor: reading the lettering of a layer, and
// splitting a picture into layers. Both are fetched again by their key, so an
// unfinished job survives a restart in the workspace and is never sent twice.
import { fitText, LIMITS, newLayerId, type Align, type Layer, type LayerDocument, type TextSettings } from "./model";

export type JobState =
  | { kind: "running"; status: string }
  | { kind: "done"; value: unknown }
  | { kind: "failed"; message: string };

const FAILED = new Set(["failed", "error", "cancelled", "canceled", "expired"]);

function obj(v: unknown): Record<string, unknown> | null {
  return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
}

function errorMessage(answer: Record<string, unknown>): string | null {
  const e = obj(answer.error);
  const text = e && (typeof e.message === "string" ? e.message : typeof e.code === "string" ? e.code : null);
  return text || null;
}

export function newKey(prefix: string): string {
  const rnd = crypto.getRandomValues(new Uint8Array(12));
  return prefix + "-" + Date.now().toString(36) + "-" + [...rnd].map((b) => b.toString(16).padStart(2, "0")).join("");
}

// ---- text recognition -----------------------------------------------------

export const textCreate = (key: string, base64: string) => ({
  action: "create",
  idempotency_key: key,
  image: { mime: "image/jpeg", base64 },
});
export const textFetch = (key: string) => ({ action: "get_by_key", idempotency_key: key });

export interface ReadText {
  text: string;
  color: string | null;
  bold: boolean;
  align: Align;
}

// The service answers the JSON the instruction asks for, sometimes inside a
// code fence; plain text is taken as the text itself.
export function parseReadText(raw: string): ReadText {
  const fenced = /```(?:json)?\s*([\s\S]*?)```/u.exec(raw);
  const body = (fenced ? fenced[1] : raw).trim();
  try {
    const v = obj(JSON.parse(body));
    if (v && typeof v.text === "string") {
      const color = typeof v.color === "string" && /^#[0-9a-fA-F]{6}$/u.test(v.color) ? v.color : null;
      const a = v.alignment ?? v.align;
      return { text: v.text, color, bold: v.bold === true, align: a === "center" || a === "right" ? a : "left" };
    }
  } catch {
    /* not JSON: the text as it came */
  }
  return { text: raw, color: null, bold: false, align: "left" };
}

export function textState(answer: unknown, notFound: string, rejected: string): JobState {
  const a = obj(answer);
  if (!a) return { kind: "failed", message: notFound };
  const status = typeof a.status === "string" ? a.status : "";
  if (status === "not_found") return { kind: "failed", message: notFound };
  if (status === "rejected" || FAILED.has(status)) return { kind: "failed", message: errorMessage(a) ?? rejected };
  if (typeof a.text === "string" && (status === "succeeded" || status === "completed" || status === "done" || status === "")) {
    return { kind: "done", value: parseReadText(a.text) };
  }
  return { kind: "running", status };
}

// The layer's text settings from what was read; the layer's box stays.
export function textFromReading(layer: Layer, read: ReadText, fontFamily: string): TextSettings {
  const lines = Math.max(1, read.text.split("\n").length);
  const base = layer.text;
  const size = base?.fontSize ?? Math.max(8, Math.min(400, Math.floor(layer.height / lines / 1.25)));
  return fitText({
    content: read.text,
    fontFamily: base?.fontFamily ?? fontFamily,
    bold: read.bold,
    align: read.align,
    color: read.color ?? base?.color ?? "#000000",
    fontSize: size,
    lineHeight: base?.lineHeight ?? 1.2,
    letterSpacing: base?.letterSpacing ?? 0,
    boxWidth: Math.round(layer.width),
    boxHeight: Math.round(layer.height),
  });
}

// ---- splitting into layers -------------------------------------------------

export const splitCreate = (key: string, image: { mime: string; base64: string }, maxLayers: number) => ({
  service: "image_layer_decompose",
  idempotency_key: key,
  image,
  options: { max_layers: maxLayers },
});
export const splitFetch = (key: string) => ({ action: "get_by_key", idempotency_key: key });
export const splitCancel = (key: string) => ({ action: "cancel", idempotency_key: key });

export function splitState(answer: unknown, notFound: string, rejected: string): JobState {
  const a = obj(answer);
  if (!a) return { kind: "failed", message: notFound };
  const status = typeof a.status === "string" ? a.status : "";
  if (status === "not_found") return { kind: "failed", message: notFound };
  if (status === "rejected" || FAILED.has(status)) return { kind: "failed", message: errorMessage(a) ?? rejected };
  if (status === "succeeded" && "layer_result" in a) return { kind: "done", value: a.layer_result };
  return { kind: "running", status };
}

export interface PackageLayer {
  name: string | null;
  x: number;
  y: number;
  width: number;
  height: number;
  dataUrl: string;
}

const num = (v: unknown, d: number) => (typeof v === "number" && Number.isFinite(v) ? v : d);

// The layers of a downloaded package, in stacking order, bottom first; an
// entry without pixels is left out.
export function packageLayers(pkg: unknown, doc: LayerDocument): PackageLayer[] {
  const p = obj(pkg);
  const list = p && Array.isArray(p.layers) ? p.layers : [];
  // A package made for another canvas size is placed scaled onto this one.
  const sx = p && typeof p.width === "number" && p.width > 0 ? doc.width / p.width : 1;
  const sy = p && typeof p.height === "number" && p.height > 0 ? doc.height / p.height : 1;
  const out: PackageLayer[] = [];
  for (const item of list) {
    const l = obj(item);
    if (!l) continue;
    let dataUrl = typeof l.dataUrl === "string" ? l.dataUrl : typeof l.data_url === "string" ? l.data_url : null;
    if (!dataUrl && typeof l.base64 === "string") {
      const mime = l.mime === "image/jpeg" ? "image/jpeg" : "image/png";
      dataUrl = `data:${mime};base64,${l.base64}`;
    }
    if (!dataUrl || !/^data:image\/(png|jpeg);base64,/u.test(dataUrl)) continue;
    out.push({
      name: typeof l.name === "string" ? l.name : null,
      x: num(l.x, 0) * sx,
      y: num(l.y, 0) * sy,
      width: num(l.width, doc.width / sx) * sx,
      height: num(l.height, doc.height / sy) * sy,
      dataUrl,
    });
  }
  return out;
}

// The package's layers placed above `sourceId`, which is hidden: the split
// replaces what it was made from. As many as the document still holds.
export function applySplit(doc: LayerDocument, sourceId: string, layers: PackageLayer[], name: (i: number) => string): LayerDocument {
  const room = LIMITS.layers - doc.layers.length;
  if (room <= 0 || layers.length === 0) return doc;
  const at = Math.max(0, doc.layers.findIndex((l) => l.id === sourceId));
  const added: Layer[] = layers.slice(0, room).map((p, i) => ({
    id: newLayerId(),
    name: p.name ?? name(i + 1),
    background: false,
    visible: true,
    x: p.x,
    y: p.y,
    width: Math.max(1, p.width),
    height: Math.max(1, p.height),
    opacity: 1,
    dataUrl: p.dataUrl,
  }));
  const next = doc.layers.map((l) => (l.id === sourceId ? { ...l, visible: false } : l));
  next.splice(at + 1, 0, ...added);
  return { ...doc, layers: next };
}
