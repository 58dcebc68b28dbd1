import { describe, expect, it } from "vitest";
import { applySplit, packageLayers, parseReadText, splitState, textState } from "./cloud";
import { addLayer, newDocument, type LayerDocument } from "./model";

const PNG = "data:image/png;base64,iVBORw0KGgo=";
const base = (): LayerDocument => newDocument(200, 100, PNG, "底图");

describe("job answers", () => {
  it.each([
    ["running", { status: "running" }, "running"],
    ["queued without a status", {}, "running"],
    ["succeeded with its package", { status: "succeeded", layer_result: { layers: [] } }, "done"],
    ["succeeded while the package is still coming", { status: "succeeded" }, "running"],
    ["refused", { status: "rejected", error: { message: "积分不足" } }, "failed"],
    ["failed in the service", { status: "failed" }, "failed"],
    ["unknown to the service", { status: "not_found" }, "failed"],
    ["not an object", null, "failed"],
  ])("split: %s", (_n, answer, kind) => expect(splitState(answer, "gone", "refused").kind).toBe(kind));

  it("shows the service's message when it gives one, else the editor's", () => {
    expect(splitState({ status: "rejected", error: { message: "积分不足" } }, "gone", "refused")).toEqual({ kind: "failed", message: "积分不足" });
    expect(splitState({ status: "rejected" }, "gone", "refused")).toEqual({ kind: "failed", message: "refused" });
    expect(textState({ status: "not_found" }, "gone", "refused")).toEqual({ kind: "failed", message: "gone" });
  });

  it.each([
    ["a row still running", { status: "running", text: null }, "running"],
    ["a finished row", { status: "succeeded", text: '{"text":"你好"}' }, "done"],
    ["a failed row", { status: "failed", text: null, error: { code: "x", message: "无法识别" } }, "failed"],
  ])("text: %s", (_n, answer, kind) => expect(textState(answer, "gone", "refused").kind).toBe(kind));
});

describe("what the reading says", () => {
  it.each([
    ["the asked-for JSON", '{"text":"促销\\n五折","color":"#FF0000","bold":true,"alignment":"center"}', { text: "促销\n五折", color: "#FF0000", bold: true, align: "center" }],
    ["JSON in a code fence", '```json\n{"text":"A","color":"red","alignment":"justify"}\n```', { text: "A", color: null, bold: false, align: "left" }],
    ["plain text", "只是文字", { text: "只是文字", color: null, bold: false, align: "left" }],
  ])("%s", (_n, raw, want) => expect(parseReadText(raw)).toEqual(want));
});

describe("a downloaded package", () => {
  it("gives its layers with pixels, scaled from the package's canvas onto the document's", () => {
    const pkg = {
      width: 400,
      height: 200,
      layers: [
        { name: "天空", x: 0, y: 0, width: 400, height: 100, dataUrl: PNG },
        { id: "b", x: 200, y: 100, width: 100, height: 50, base64: "/9j/4AAQ", mime: "image/jpeg" },
        { name: "no pixels", x: 0, y: 0, width: 10, height: 10 },
        { name: "a gif", dataUrl: "data:image/gif;base64,R0lG" },
      ],
    };
    expect(packageLayers(pkg, base())).toEqual([
      { name: "天空", x: 0, y: 0, width: 200, height: 50, dataUrl: PNG },
      { name: null, x: 100, y: 50, width: 50, height: 25, dataUrl: "data:image/jpeg;base64,/9j/4AAQ" },
    ]);
    expect(packageLayers({ layers: "x" }, base())).toEqual([]);
  });

  it("puts the layers above their source, hides the source, and stops at seventeen", () => {
    let d = base();
    for (let i = 0; i < 14; i++) d = addLayer(d, { id: `L${i}`, visible: true, x: 0, y: 0, width: 1, height: 1, opacity: 1, dataUrl: PNG });
    const parts = Array.from({ length: 5 }, (_, i) => ({ name: i === 0 ? "主体" : null, x: i, y: 0, width: 10, height: 10, dataUrl: PNG }));
    const next = applySplit(d, "L3", parts, (i) => `图层 ${i}`);
    expect(next.layers).toHaveLength(17);
    const at = next.layers.findIndex((l) => l.id === "L3");
    expect(next.layers[at].visible).toBe(false);
    // Fifteen layers leave room for two of the five.
    expect(next.layers.slice(at + 1, at + 4).map((l) => [l.name ?? l.id, l.x, l.background])).toEqual([
      ["主体", 0, false],
      ["图层 2", 1, false],
      ["L4", 0, false],
    ]);
    expect(new Set(next.layers.map((l) => l.id)).size).toBe(17);
  });
});
