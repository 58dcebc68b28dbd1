// The annotation editor's state: marks drawn on a picture in the picture's
// own pixels, an undo history, what lies under a point, and the drawing
// primitives both the on-screen view and the exported picture are made of,
// so what is saved is what was seen.

export type Tool = "arrow" | "box" | "pen" | "text" | "erase";
export const TOOLS: readonly Tool[] = ["arrow", "box", "pen", "text", "erase"];

// Red, amber, green, blue, white: readable on most pictures.
export const COLORS = ["#e5484d", "#f5a524", "#30a46c", "#3e63dd", "#ffffff"] as const;

export interface Point {
  x: number;
  y: number;
}

export interface Size {
  width: number;
  height: number;
}

export type Mark =
  | { type: "arrow"; color: string; from: Point; to: Point }
  | { type: "box"; color: string; from: Point; to: Point }
  | { type: "pen"; color: string; points: Point[] }
  | { type: "text"; color: string; at: Point; text: string };

type Op = { kind: "add"; mark: Mark } | { kind: "remove"; index: number; mark: Mark };

export interface Doc {
  size: Size;
  marks: readonly Mark[];
  history: readonly Op[];
  // The mark being drawn, not yet a mark of the picture.
  draft: Mark | null;
}

export function emptyDoc(size: Size): Doc {
  return { size, marks: [], history: [], draft: null };
}

const longEdge = (s: Size) => Math.max(s.width, s.height, 1);

// Line and letter sizes follow the picture, so a mark looks the same on a
// thumbnail-sized picture as on a large one.
export const strokeWidth = (s: Size) => Math.max(2, Math.round(longEdge(s) / 200));
export const fontSize = (s: Size) => Math.max(14, Math.round(longEdge(s) / 28));
// Shorter than this (in picture pixels) an arrow or box was a click, not a drag.
export const minExtent = (s: Size) => Math.max(4, longEdge(s) / 100);

function clamp(p: Point, s: Size): Point {
  return { x: Math.min(s.width, Math.max(0, p.x)), y: Math.min(s.height, Math.max(0, p.y)) };
}

const dist = (a: Point, b: Point) => Math.hypot(a.x - b.x, a.y - b.y);

export function begin(doc: Doc, tool: Tool, color: string, at: Point): Doc {
  const p = clamp(at, doc.size);
  if (tool === "arrow" || tool === "box") return { ...doc, draft: { type: tool, color, from: p, to: p } };
  if (tool === "pen") return { ...doc, draft: { type: "pen", color, points: [p] } };
  return doc;
}

export function move(doc: Doc, at: Point): Doc {
  const d = doc.draft;
  if (!d) return doc;
  const p = clamp(at, doc.size);
  if (d.type === "arrow" || d.type === "box") return { ...doc, draft: { ...d, to: p } };
  if (d.type === "pen") {
    const last = d.points[d.points.length - 1];
    if (dist(last, p) < 1) return doc;
    return { ...doc, draft: { ...d, points: [...d.points, p] } };
  }
  return doc;
}

function bigEnough(m: Mark, s: Size): boolean {
  const min = minExtent(s);
  switch (m.type) {
    case "arrow":
      return dist(m.from, m.to) >= min;
    case "box":
      return Math.abs(m.to.x - m.from.x) >= min && Math.abs(m.to.y - m.from.y) >= min;
    case "pen": {
      const xs = m.points.map((p) => p.x);
      const ys = m.points.map((p) => p.y);
      return m.points.length >= 2 && Math.max(Math.max(...xs) - Math.min(...xs), Math.max(...ys) - Math.min(...ys)) >= min;
    }
    case "text":
      return m.text.trim().length > 0;
  }
}

function add(doc: Doc, mark: Mark): Doc {
  return { ...doc, marks: [...doc.marks, mark], history: [...doc.history, { kind: "add", mark }], draft: null };
}

// The draft becomes a mark when it is more than a click.
export function end(doc: Doc): Doc {
  const d = doc.draft;
  if (!d) return doc;
  return bigEnough(d, doc.size) ? add(doc, d) : { ...doc, draft: null };
}

export function cancelDraft(doc: Doc): Doc {
  return doc.draft ? { ...doc, draft: null } : doc;
}

export function addText(doc: Doc, at: Point, text: string, color: string): Doc {
  const mark: Mark = { type: "text", color, at: clamp(at, doc.size), text: text.trim() };
  return bigEnough(mark, doc.size) ? add(doc, mark) : doc;
}

// Removes the topmost mark under the point; undone like a drawn one.
export function erase(doc: Doc, at: Point): Doc {
  const index = hitTest(doc.marks, at, doc.size);
  if (index < 0) return doc;
  const mark = doc.marks[index];
  return { ...doc, marks: doc.marks.filter((_, i) => i !== index), history: [...doc.history, { kind: "remove", index, mark }], draft: null };
}

export function undo(doc: Doc): Doc {
  const op = doc.history[doc.history.length - 1];
  if (!op) return doc;
  const history = doc.history.slice(0, -1);
  if (op.kind === "add") return { ...doc, marks: doc.marks.slice(0, -1), history, draft: null };
  const marks = [...doc.marks];
  marks.splice(op.index, 0, op.mark);
  return { ...doc, marks, history, draft: null };
}

export const canUndo = (doc: Doc) => doc.history.length > 0;

function segmentDistance(p: Point, a: Point, b: Point): number {
  const dx = b.x - a.x;
  const dy = b.y - a.y;
  const len2 = dx * dx + dy * dy;
  const t = len2 === 0 ? 0 : Math.max(0, Math.min(1, ((p.x - a.x) * dx + (p.y - a.y) * dy) / len2));
  return dist(p, { x: a.x + t * dx, y: a.y + t * dy });
}

// A CJK character is about as wide as it is high, a Latin one about half.
export function textWidth(text: string, size: number): number {
  let w = 0;
  for (const ch of text) w += /[\u2E80-\u9FFF\uF900-\uFAFF\uFF00-\uFFEF]/u.test(ch) ? size : size * 0.6;
  return w;
}

// The index of the topmost mark under the point, or -1. A box counts over
// its whole area, so a box can be taken away by a click inside it.
export function hitTest(marks: readonly Mark[], at: Point, size: Size): number {
  const tol = Math.max(strokeWidth(size) * 2, 6);
  for (let i = marks.length - 1; i >= 0; i--) {
    const m = marks[i];
    switch (m.type) {
      case "arrow":
        if (segmentDistance(at, m.from, m.to) <= tol) return i;
        break;
      case "box": {
        const x0 = Math.min(m.from.x, m.to.x) - tol;
        const x1 = Math.max(m.from.x, m.to.x) + tol;
        const y0 = Math.min(m.from.y, m.to.y) - tol;
        const y1 = Math.max(m.from.y, m.to.y) + tol;
        if (at.x >= x0 && at.x <= x1 && at.y >= y0 && at.y <= y1) return i;
        break;
      }
      case "pen":
        for (let k = 1; k < m.points.length; k++) if (segmentDistance(at, m.points[k - 1], m.points[k]) <= tol) return i;
        break;
      case "text": {
        const f = fontSize(size);
        if (at.x >= m.at.x - tol && at.x <= m.at.x + textWidth(m.text, f) + tol && at.y >= m.at.y - tol && at.y <= m.at.y + f * 1.2 + tol) return i;
        break;
      }
    }
  }
  return -1;
}

export type Prim =
  | { kind: "line"; points: Point[]; color: string; width: number }
  | { kind: "polygon"; points: Point[]; color: string }
  | { kind: "rect"; x: number; y: number; w: number; h: number; color: string; width: number }
  // `at` is the top left corner of the text.
  | { kind: "text"; at: Point; text: string; color: string; size: number };

// What a mark is drawn with, in picture pixels. An arrow's shaft stops at
// the base of its head, so the tip stays sharp at any width.
export function primitives(mark: Mark, size: Size): Prim[] {
  const w = strokeWidth(size);
  switch (mark.type) {
    case "arrow": {
      const { from, to } = mark;
      const len = dist(from, to);
      if (len === 0) return [];
      const head = Math.min(len, w * 5);
      const ux = (to.x - from.x) / len;
      const uy = (to.y - from.y) / len;
      const base = { x: to.x - ux * head, y: to.y - uy * head };
      const half = head * 0.5;
      const left = { x: base.x - uy * half, y: base.y + ux * half };
      const right = { x: base.x + uy * half, y: base.y - ux * half };
      return [
        { kind: "line", points: [from, base], color: mark.color, width: w },
        { kind: "polygon", points: [to, left, right], color: mark.color },
      ];
    }
    case "box": {
      const x = Math.min(mark.from.x, mark.to.x);
      const y = Math.min(mark.from.y, mark.to.y);
      return [{ kind: "rect", x, y, w: Math.abs(mark.to.x - mark.from.x), h: Math.abs(mark.to.y - mark.from.y), color: mark.color, width: w }];
    }
    case "pen":
      return mark.points.length < 2 ? [] : [{ kind: "line", points: mark.points, color: mark.color, width: w }];
    case "text":
      return [{ kind: "text", at: mark.at, text: mark.text, color: mark.color, size: fontSize(size) }];
  }
}

// The exported picture keeps the original's pixels up to this long edge.
export const EXPORT_MAX = 4096;

export function exportSize(s: Size): Size & { scale: number } {
  const scale = Math.min(1, EXPORT_MAX / longEdge(s));
  return { width: Math.max(1, Math.round(s.width * scale)), height: Math.max(1, Math.round(s.height * scale)), scale };
}

export function scalePrim(p: Prim, k: number): Prim {
  const sp = (q: Point) => ({ x: q.x * k, y: q.y * k });
  switch (p.kind) {
    case "line":
      return { ...p, points: p.points.map(sp), width: p.width * k };
    case "polygon":
      return { ...p, points: p.points.map(sp) };
    case "rect":
      return { ...p, x: p.x * k, y: p.y * k, w: p.w * k, h: p.h * k, width: p.width * k };
    case "text":
      return { ...p, at: sp(p.at), size: p.size * k };
  }
}

// Where the picture sits in a box of the given size: as large as fits,
// never above its own size, centred.
export function fit(picture: Size, box: Size): { x: number; y: number; scale: number } {
  const scale = Math.min(1, box.width / Math.max(1, picture.width), box.height / Math.max(1, picture.height));
  return { scale, x: (box.width - picture.width * scale) / 2, y: (box.height - picture.height * scale) / 2 };
}

const round = (p: Point) => ({ x: Math.round(p.x * 10) / 10, y: Math.round(p.y * 10) / 10 });

// The annotation document saved with the picture. Text marks carry their
// words as `token`, which is what the library shows and indexes of it.
export function documentOf(doc: Doc): string {
  const shapes = doc.marks.map((m) => {
    switch (m.type) {
      case "arrow":
      case "box":
        return { type: m.type, color: m.color, from: round(m.from), to: round(m.to) };
      case "pen":
        return { type: m.type, color: m.color, points: m.points.map(round) };
      case "text":
        return { type: m.type, color: m.color, at: round(m.at), token: m.text };
    }
  });
  return JSON.stringify({ version: 1, width: doc.size.width, height: doc.size.height, shapes });
}

// "海边.jpg" → "海边-标注.png": the saved picture is always a PNG.
export function annotatedName(name: string): string {
  const dot = name.lastIndexOf(".");
  const stem = dot > 0 ? name.slice(0, dot) : name;
  return `${stem || "image"}-标注.png`;
}

// The marks not saved yet, as the page keeps them; a text still being
// typed counts as a mark. Nothing when there is nothing to lose.
export function draftOf(doc: Doc, typing?: { at: Point; text: string; color: string } | null): string {
  const marks = typing && typing.text.trim() ? [...doc.marks, { type: "text" as const, color: typing.color, at: typing.at, text: typing.text.trim() }] : doc.marks;
  return marks.length ? JSON.stringify({ version: 1, size: doc.size, marks }) : "";
}

const isPoint = (v: unknown): v is Point =>
  !!v && typeof v === "object" && Number.isFinite((v as Point).x) && Number.isFinite((v as Point).y);

function readMark(v: unknown, s: Size): Mark | null {
  if (!v || typeof v !== "object") return null;
  const o = v as Record<string, unknown>;
  if (typeof o.color !== "string") return null;
  switch (o.type) {
    case "arrow":
    case "box":
      return isPoint(o.from) && isPoint(o.to) ? { type: o.type, color: o.color, from: clamp(o.from, s), to: clamp(o.to, s) } : null;
    case "pen":
      return Array.isArray(o.points) && o.points.length >= 2 && o.points.every(isPoint)
        ? { type: "pen", color: o.color, points: o.points.map((p) => clamp(p, s)) }
        : null;
    case "text":
      return isPoint(o.at) && typeof o.text === "string" && o.text.trim() ? { type: "text", color: o.color, at: clamp(o.at, s), text: o.text } : null;
  }
  return null;
}

// A kept draft on a picture of `size`, each mark undone on its own as if
// just drawn. None when it was kept for a picture of another size (the
// marks would sit elsewhere) or is not a draft.
export function restoreDraft(text: string | null, size: Size): Doc | null {
  if (!text) return null;
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return null;
  }
  if (!v || typeof v !== "object") return null;
  const o = v as { size?: Partial<Size>; marks?: unknown };
  if (o.size?.width !== size.width || o.size?.height !== size.height || !Array.isArray(o.marks)) return null;
  const marks = o.marks.map((x) => readMark(x, size));
  if (marks.length === 0 || marks.some((x) => !x)) return null;
  return marks.reduce<Doc>((d, mark) => add(d, mark!), emptyDoc(size));
}
