import { describe, expect, it } from "vitest";
import {
  addLayer,
  documentOf,
  fitCanvas,
  fitText,
  History,
  LayerLimitError,
  moveLayer,
  newDocument,
  removeLayer,
  setGeometry,
  setOpacity,
  setText,
  toWorkspace,
  type LayerDocument,
  type TextSettings,
} from "./model";

const PNG = "data:image/png;base64,AAAA";

function doc(n: number): LayerDocument {
  let d = newDocument(400, 300, PNG, "底图");
  for (let i = 1; i < n; i++) d = addLayer(d, { id: `L${i}`, visible: true, x: 0, y: 0, width: 10, height: 10, opacity: 1, dataUrl: PNG });
  return d;
}
const ids = (d: LayerDocument) => d.layers.map((l) => l.id).slice(1);

const text: TextSettings = {
  content: "标题",
  fontFamily: "Arial",
  bold: false,
  align: "left",
  color: "#112233",
  fontSize: 40,
  lineHeight: 1.2,
  letterSpacing: 0,
  boxWidth: 200,
  boxHeight: 60,
};

describe("canvas size", () => {
  it.each([
    ["a picture that fits", 1200, 800, 1200, 800],
    ["the largest side", 6000, 6000, 6000, 6000],
    ["a wide picture", 12000, 3000, 6000, 1500],
    ["too many pixels", 6000, 6001, 5999, 6000],
    ["a tiny picture", 0.4, 1, 1, 1],
  ])("%s", (_n, w, h, ew, eh) => {
    const s = fitCanvas(w, h);
    expect(s).toEqual({ width: ew, height: eh });
    expect(s.width * s.height).toBeLessThanOrEqual(36_000_000);
  });
});

describe("the stack", () => {
  it("keeps the background at the bottom whatever moves", () => {
    const d = doc(4);
    expect(ids(moveLayer(d, "L3", 0))).toEqual(["L3", "L1", "L2"]);
    expect(ids(moveLayer(d, "L1", 99))).toEqual(["L2", "L3", "L1"]);
    expect(moveLayer(d, d.layers[0].id, 3)).toBe(d);
    expect(removeLayer(d, d.layers[0].id)).toBe(d);
    expect(d.layers.map((l) => l.background)).toEqual([true, false, false, false]);
  });

  it("puts a new layer above the chosen one, up to seventeen", () => {
    const d = addLayer(doc(3), { id: "N", visible: true, x: 0, y: 0, width: 5, height: 5, opacity: 1, dataUrl: PNG }, "L1");
    expect(ids(d)).toEqual(["L1", "N", "L2"]);
    const full = doc(17);
    expect(() => addLayer(full, { id: "X", visible: true, x: 0, y: 0, width: 5, height: 5, opacity: 1, dataUrl: PNG })).toThrow(LayerLimitError);
  });
});

describe("limits the back end checks", () => {
  it.each([
    ["opacity above one", () => setOpacity(doc(2), "L1", 1.5).layers[1].opacity, 1],
    ["opacity below zero", () => setOpacity(doc(2), "L1", -1).layers[1].opacity, 0],
    ["a position far outside", () => setGeometry(doc(2), "L1", { x: -200000 }).layers[1].x, -100000],
    ["a width of zero", () => setGeometry(doc(2), "L1", { width: 0 }).layers[1].width, 1],
    ["a size that is not a number", () => setGeometry(doc(2), "L1", { height: NaN }).layers[1].height, 1],
  ])("%s", (_n, f, want) => expect(f()).toBe(want));

  it.each<[string, Partial<TextSettings>, Partial<TextSettings>]>([
    ["a colour without #", { color: "112233" }, { color: "#000000" }],
    ["an unknown alignment", { align: "Left" as never }, { align: "left" }],
    ["a huge font", { fontSize: 5000 }, { fontSize: 2000 }],
    ["a line height of zero", { lineHeight: 0 }, { lineHeight: 0.5 }],
    ["letter spacing too tight", { letterSpacing: -99 }, { letterSpacing: -50 }],
    ["5001 Chinese characters", { content: "字".repeat(5001) }, { content: "字".repeat(5000) }],
  ])("text: %s", (_n, patch, want) => expect(fitText({ ...text, ...patch })).toMatchObject(want));

  it("gives a text layer its box as size, and resizing moves the box", () => {
    let d = setText(doc(2), "L1", text, PNG);
    expect(d.layers[1]).toMatchObject({ width: 200, height: 60, text: { boxWidth: 200 } });
    d = setGeometry(d, "L1", { width: 8000, height: 30 });
    expect(d.layers[1]).toMatchObject({ width: 6000, height: 30, text: { boxWidth: 6000, boxHeight: 30 } });
    const bg = setText(d, d.layers[0].id, text, PNG);
    expect(bg.layers[0].text).toBeUndefined();
  });
});

describe("the stored workspace", () => {
  const d = doc(3);
  const split = { request: { service: "image_layer_decompose", idempotency_key: "k" }, userId: "u" };
  const textJob = { idempotencyKey: "t", userId: "u", layerId: "L1", image: { mime: "image/jpeg" as const, base64: "" } };

  it("keeps unknown keys, drops a history that no longer fits, and holds one request", () => {
    const stored = { document: doc(2), history: { images: [], documents: [] }, zoom: 2 };
    const ws = toWorkspace(stored, d, { split, text: textJob });
    expect(ws).toEqual({ document: d, zoom: 2, pending: split, textPending: null });
  });

  it.each([
    ["a text request for a layer of the document", "L1", true],
    ["a text request for the background", d.layers[0].id, false],
    ["a text request for a layer that is gone", "gone", false],
  ])("%s", (_n, layerId, kept) => {
    const ws = toWorkspace(null, d, { text: { ...textJob, layerId } });
    expect(ws.textPending !== null).toBe(kept);
  });

  it.each([
    ["nothing stored", null, false],
    ["a JSON array", [1], false],
    ["a workspace without layers", { document: { width: 1, height: 1, layers: [] } }, false],
    ["a workspace", { document: d }, true],
  ])("reads %s", (_n, v, has) => expect(documentOf(v) !== null).toBe(has));
});

describe("undo", () => {
  it("steps back and forth, and a new edit forgets what was undone", () => {
    const h = new History(2);
    const [a, b, c, e] = [doc(1), doc(2), doc(3), doc(4)];
    h.record(a);
    h.record(b);
    h.record(c); // a falls out
    expect(h.undo(e)).toBe(c);
    expect(h.undo(c)).toBe(b);
    expect(h.undo(b)).toBeNull();
    expect(h.redo(b)).toBe(c);
    h.record(c);
    expect(h.canRedo).toBe(false);
  });
});
