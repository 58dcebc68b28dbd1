import { initializeCanvas, readPsd } from "ag-psd";
import { describe, expect, it } from "vitest";
import { newDocument, type LayerDocument } from "./model";
import { composePsd, pixelRect, toBase64, type Raster } from "./psd";

// The reader's pixels as plain arrays: the test page has no 2D canvas.
initializeCanvas(
  () => {
    throw new Error("no canvas in tests");
  },
  (width, height) => ({ width, height, data: new Uint8ClampedArray(width * height * 4) }) as ImageData,
);

function solid(width: number, height: number, rgba: [number, number, number, number]): Raster {
  const data = new Uint8ClampedArray(width * height * 4);
  for (let i = 0; i < data.length; i += 4) data.set(rgba, i);
  return { width, height, data };
}

function threeLayers(): LayerDocument {
  const d = newDocument(64, 48, "data:image/png;base64,", "底图");
  d.layers.push(
    { id: "a", name: "标题文字", background: false, visible: true, x: 10, y: 5, width: 20, height: 10, opacity: 0.5, dataUrl: "" },
    { id: "b", name: "hidden", background: false, visible: false, x: 50, y: 40, width: 30, height: 20, opacity: 1, dataUrl: "" },
  );
  return d;
}

function compose(d: LayerDocument) {
  const rasters = new Map<string, Raster>();
  const colours: [number, number, number, number][] = [[255, 255, 255, 255], [200, 10, 10, 255], [10, 10, 200, 128]];
  d.layers.forEach((l, i) => {
    const r = pixelRect(d, l);
    rasters.set(l.id, solid(r.width, r.height, colours[i]));
  });
  const bytes = composePsd(d, rasters, solid(d.width, d.height, [255, 255, 255, 255]), (i) => String(d.layers[i].name));
  return readPsd(bytes.buffer as ArrayBuffer, { useImageData: true });
}

describe("the PSD written from a document", () => {
  it("holds every layer, bottom first, with its name, place, opacity and visibility", () => {
    const psd = compose(threeLayers());
    expect([psd.width, psd.height]).toEqual([64, 48]);
    const layers = psd.children!.map((l) => ({
      name: l.name,
      rect: [l.left, l.top, l.right, l.bottom],
      opacity: Math.round((l.opacity ?? 1) * 100) / 100,
      hidden: !!l.hidden,
    }));
    expect(layers).toEqual([
      { name: "底图", rect: [0, 0, 64, 48], opacity: 1, hidden: false },
      { name: "标题文字", rect: [10, 5, 30, 15], opacity: 0.5, hidden: false },
      // Cut to the canvas: only 14 × 8 of it lies on the picture.
      { name: "hidden", rect: [50, 40, 64, 48], opacity: 1, hidden: true },
    ]);
  });

  it("keeps each layer's pixels", () => {
    const psd = compose(threeLayers());
    const px = (i: number) => [...psd.children![i].imageData!.data.slice(0, 4)];
    expect(px(1)).toEqual([200, 10, 10, 255]);
    expect(px(2)).toEqual([10, 10, 200, 128]);
    expect(psd.children![1].imageData!.width).toBe(20);
  });

  it("refuses pixels that do not match a layer's place", () => {
    const d = threeLayers();
    const rasters = new Map([["a", solid(3, 3, [0, 0, 0, 255])]]);
    expect(() => composePsd(d, rasters, solid(64, 48, [0, 0, 0, 255]), () => "x")).toThrow(/layer a/u);
  });

  it.each([
    ["a layer wholly outside", { x: 100, y: 0, width: 10, height: 10 }, { left: 64, top: 0, width: 0, height: 10 }],
    ["a layer at a fraction", { x: 1.4, y: 2.6, width: 10.2, height: 3 }, { left: 1, top: 3, width: 11, height: 3 }],
    ["a layer above and left", { x: -5, y: -5, width: 10, height: 10 }, { left: 0, top: 0, width: 5, height: 5 }],
  ])("places %s", (_n, g, want) => expect(pixelRect(threeLayers(), g)).toEqual(want));
});

describe("Base64 of large data", () => {
  it.each([0, 1, 2, 24575, 24576, 24577, 100_000])("of %i bytes matches the whole-text encoding", (n) => {
    const bytes = new Uint8Array(n).map((_, i) => (i * 7919) & 255);
    expect(toBase64(bytes)).toBe(Buffer.from(bytes).toString("base64"));
  });
});
