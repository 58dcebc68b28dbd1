// The layer document the editor works on, and the workspace it is stored in.
// Every operation returns a new document and keeps within the limits the back
// end checks, so a save or an export is never refused for something the
// editor itself produced. Keys the editor does not know are carried along.

export type Align = "left" | "center" | "right";

export interface TextSettings {
  content: string;
  fontFamily: string;
  bold: boolean;
  align: Align;
  color: string;
  fontSize: number;
  lineHeight: number;
  letterSpacing: number;
  boxWidth: number;
  boxHeight: number;
}

interface LayerFields {
  id: string;
  name?: string;
  background: boolean;
  visible: boolean;
  x: number;
  y: number;
  width: number;
  height: number;
  opacity: number;
  dataUrl: string;
  text?: TextSettings | null;
  textBackup?: TextSettings | null;
}

export interface Layer extends LayerFields {
  [key: string]: unknown;
}

export type NewLayer = Omit<LayerFields, "background">;

export interface LayerDocument {
  width: number;
  height: number;
  schemaVersion: 1;
  layers: Layer[];
  [key: string]: unknown;
}

export interface TextPending {
  allowCreate?: boolean | null;
  idempotencyKey: string;
  userId: string;
  layerId: string;
  image: { mime: "image/jpeg"; base64: string };
}

export interface SplitPending {
  request: Record<string, unknown>;
  userId: string;
  sourceLayer?: string; // the layer the split replaces
}

export interface LayerWorkspace {
  document?: LayerDocument | null;
  pending?: SplitPending | null;
  textPending?: TextPending | null;
  [key: string]: unknown;
}

export const LIMITS = {
  side: 6000,
  pixels: 36_000_000,
  layers: 17,
  coordinate: 100_000,
  textChars: 5000,
  fontSize: [1, 2000],
  lineHeight: [0.5, 5],
  letterSpacing: [-50, 200],
  box: [1, 6000],
} as const;

const clamp = (v: number, lo: number, hi: number) => (Number.isFinite(v) ? Math.min(hi, Math.max(lo, v)) : lo);

// The canvas a picture of this size gets: the picture itself when it fits,
// otherwise scaled down, keeping its proportions, until it does.
export function fitCanvas(width: number, height: number): { width: number; height: number } {
  let w = Math.max(1, Math.round(width));
  let h = Math.max(1, Math.round(height));
  const scale = Math.min(1, LIMITS.side / w, LIMITS.side / h, Math.sqrt(LIMITS.pixels / (w * h)));
  if (scale < 1) {
    w = Math.max(1, Math.floor(w * scale));
    h = Math.max(1, Math.floor(h * scale));
    while (w * h > LIMITS.pixels) w > h ? w-- : h--;
  }
  return { width: w, height: h };
}

let counter = 0;
export function newLayerId(): string {
  counter = (counter + 1) % 1_000_000;
  return `l${Date.now().toString(36)}${counter.toString(36)}${Math.random().toString(36).slice(2, 6)}`;
}

export function newDocument(width: number, height: number, dataUrl: string, name: string): LayerDocument {
  const size = fitCanvas(width, height);
  return {
    ...size,
    schemaVersion: 1,
    layers: [{ id: newLayerId(), name, background: true, visible: true, x: 0, y: 0, ...size, opacity: 1, dataUrl }],
  };
}

export const canAddLayer = (doc: LayerDocument) => doc.layers.length < LIMITS.layers;

export class LayerLimitError extends Error {}

// A new layer goes right above `above` (or on top), never below the background.
export function addLayer(doc: LayerDocument, layer: NewLayer, above?: string): LayerDocument {
  if (!canAddLayer(doc)) throw new LayerLimitError(`at most ${LIMITS.layers} layers`);
  const layers = [...doc.layers];
  const at = above ? layers.findIndex((l) => l.id === above) : -1;
  const placed = { ...fitGeometry(layer), background: false } as Layer;
  layers.splice(at >= 0 ? at + 1 : layers.length, 0, placed);
  return { ...doc, layers };
}

export function removeLayer(doc: LayerDocument, id: string): LayerDocument {
  const i = doc.layers.findIndex((l) => l.id === id);
  if (i <= 0) return doc;
  return { ...doc, layers: doc.layers.filter((l) => l.id !== id) };
}

// Moves a layer to position `to` of the stack (0 is the bottom). The
// background stays at the bottom, so the other layers move among 1…n-1.
export function moveLayer(doc: LayerDocument, id: string, to: number): LayerDocument {
  const from = doc.layers.findIndex((l) => l.id === id);
  if (from <= 0) return doc;
  const target = Math.round(clamp(to, 1, doc.layers.length - 1));
  if (target === from) return doc;
  const layers = [...doc.layers];
  const [l] = layers.splice(from, 1);
  layers.splice(target, 0, l);
  return { ...doc, layers };
}

function mapLayer(doc: LayerDocument, id: string, f: (l: Layer) => Layer): LayerDocument {
  let changed = false;
  const layers = doc.layers.map((l) => {
    if (l.id !== id) return l;
    changed = true;
    return f(l);
  });
  return changed ? { ...doc, layers } : doc;
}

export const setVisible = (doc: LayerDocument, id: string, visible: boolean) => mapLayer(doc, id, (l) => ({ ...l, visible }));
export const setOpacity = (doc: LayerDocument, id: string, opacity: number) =>
  mapLayer(doc, id, (l) => ({ ...l, opacity: clamp(opacity, 0, 1) }));
export const rename = (doc: LayerDocument, id: string, name: string) => mapLayer(doc, id, (l) => ({ ...l, name }));

function fitGeometry<T extends { x: number; y: number; width: number; height: number }>(g: T): T {
  const c = LIMITS.coordinate;
  return {
    ...g,
    x: clamp(g.x, -c, c),
    y: clamp(g.y, -c, c),
    width: clamp(g.width, 1, c),
    height: clamp(g.height, 1, c),
  };
}

// Position and size; a text layer's box follows its size.
export function setGeometry(
  doc: LayerDocument,
  id: string,
  g: Partial<{ x: number; y: number; width: number; height: number }>,
): LayerDocument {
  return mapLayer(doc, id, (l) => {
    const next = fitGeometry({ ...l, ...g });
    if (next.text && (g.width !== undefined || g.height !== undefined)) {
      next.text = fitText({ ...next.text, boxWidth: next.width, boxHeight: next.height });
      next.width = next.text.boxWidth;
      next.height = next.text.boxHeight;
    }
    return next;
  });
}

export const moveBy = (doc: LayerDocument, id: string, dx: number, dy: number) => {
  const l = doc.layers.find((x) => x.id === id);
  return l ? setGeometry(doc, id, { x: l.x + dx, y: l.y + dy }) : doc;
};

export function fitText(t: TextSettings): TextSettings {
  const chars = [...t.content];
  const fontFamily = t.fontFamily.trim() ? t.fontFamily : "Arial";
  return {
    content: chars.length > LIMITS.textChars ? chars.slice(0, LIMITS.textChars).join("") : t.content,
    fontFamily: new TextEncoder().encode(fontFamily).length > 256 ? "Arial" : fontFamily,
    bold: !!t.bold,
    align: t.align === "center" || t.align === "right" ? t.align : "left",
    color: /^#[0-9a-fA-F]{6}$/u.test(t.color) ? t.color : "#000000",
    fontSize: clamp(t.fontSize, ...LIMITS.fontSize),
    lineHeight: clamp(t.lineHeight, ...LIMITS.lineHeight),
    letterSpacing: clamp(t.letterSpacing, ...LIMITS.letterSpacing),
    boxWidth: clamp(t.boxWidth, ...LIMITS.box),
    boxHeight: clamp(t.boxHeight, ...LIMITS.box),
  };
}

export function defaultText(doc: LayerDocument, fontFamily: string, content: string): TextSettings {
  return fitText({
    content,
    fontFamily,
    bold: false,
    align: "left",
    color: "#222222",
    fontSize: Math.max(12, Math.round(Math.min(doc.width, doc.height) / 12)),
    lineHeight: 1.2,
    letterSpacing: 0,
    boxWidth: Math.max(1, Math.round(doc.width / 2)),
    boxHeight: Math.max(1, Math.round(doc.height / 5)),
  });
}

// New text settings (and the pixels rendered from them) for a layer. The
// layer takes the box as its size; the background never holds text.
export function setText(doc: LayerDocument, id: string, text: TextSettings, dataUrl: string): LayerDocument {
  return mapLayer(doc, id, (l) => {
    if (l.background) return l;
    const t = fitText(text);
    return { ...l, text: t, width: t.boxWidth, height: t.boxHeight, dataUrl };
  });
}

export const setPixels = (doc: LayerDocument, id: string, dataUrl: string) => mapLayer(doc, id, (l) => ({ ...l, dataUrl }));

// Visible layers in painting order, bottom first.
export const paintOrder = (doc: LayerDocument) => doc.layers.filter((l) => l.visible && l.opacity > 0);

// The name the export uses: that of the first visible layer.
export const layerName = (l: Layer, index: number, m: { background: string; layer(n: number): string }) =>
  typeof l.name === "string" && l.name.trim() ? l.name : l.background ? m.background : m.layer(index);

// What a stored value holds for the editor: its document when the value is
// a workspace with one, else nothing.
export function documentOf(workspace: unknown): LayerDocument | null {
  if (!workspace || typeof workspace !== "object" || Array.isArray(workspace)) return null;
  const d = (workspace as LayerWorkspace).document;
  if (!d || typeof d !== "object" || !Array.isArray(d.layers) || d.layers.length === 0) return null;
  return d;
}

// The value to store: the stored workspace with this document and these
// unfinished requests; anything else it held is kept as it was.
export function toWorkspace(
  stored: unknown,
  doc: LayerDocument,
  pending: { split?: SplitPending | null; text?: TextPending | null },
): LayerWorkspace {
  const base = stored && typeof stored === "object" && !Array.isArray(stored) ? (stored as LayerWorkspace) : {};
  // Stored history names layers of the document it was saved with; it is
  // not kept once the document changed under it.
  const { history: _history, ...rest } = base;
  const out: LayerWorkspace = { ...rest, document: doc, pending: pending.split ?? null, textPending: null };
  // Only one request may wait at a time, and a text request needs its layer.
  if (!out.pending && pending.text && doc.layers.some((l) => !l.background && l.id === pending.text!.layerId)) {
    out.textPending = pending.text;
  }
  return out;
}

// An undo history of documents, bounded like the stored one.
export class History {
  private past: LayerDocument[] = [];
  private future: LayerDocument[] = [];
  constructor(private readonly limit = 30) {}
  record(before: LayerDocument): void {
    this.past.push(before);
    if (this.past.length > this.limit) this.past.shift();
    this.future = [];
  }
  undo(current: LayerDocument): LayerDocument | null {
    const d = this.past.pop();
    if (d) this.future.push(current);
    return d ?? null;
  }
  redo(current: LayerDocument): LayerDocument | null {
    const d = this.future.pop();
    if (d) this.past.push(current);
    return d ?? null;
  }
  get canUndo() {
    return this.past.length > 0;
  }
  get canRedo() {
    return this.future.length > 0;
  }
}
