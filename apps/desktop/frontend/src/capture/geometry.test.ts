import { describe, expect, it } from "vitest";
import { adjust, handleAt, onScreen, regionOnScreen, scaleOf, span, toDevice, toolbarAt, type Handle, type Point, type Rect } from "./geometry";

const hidpi = scaleOf({ w: 3840, h: 2160 }, { w: 1920, h: 1080 });
const plain = scaleOf({ w: 1920, h: 1080 }, { w: 1920, h: 1080 });

describe("a drag becomes a region of device pixels", () => {
  const cases: { name: string; scale: Point; from: Point; to: Point; want: Rect }[] = [
    { name: "at scale 1", scale: plain, from: { x: 10, y: 20 }, to: { x: 110, y: 70 }, want: { x: 10, y: 20, w: 100, h: 50 } },
    { name: "at scale 2 every CSS pixel is two", scale: hidpi, from: { x: 10, y: 20 }, to: { x: 110, y: 70 }, want: { x: 20, y: 40, w: 200, h: 100 } },
    { name: "dragged up and left", scale: plain, from: { x: 300, y: 200 }, to: { x: 100, y: 150 }, want: { x: 100, y: 150, w: 200, h: 50 } },
    { name: "a half CSS pixel at scale 2 is one device pixel", scale: hidpi, from: { x: 0.5, y: 0.5 }, to: { x: 1, y: 1.5 }, want: { x: 1, y: 1, w: 1, h: 2 } },
    { name: "off the display's right and bottom", scale: plain, from: { x: 1800, y: 1000 }, to: { x: 2600, y: 1500 }, want: { x: 1800, y: 1000, w: 120, h: 80 } },
    { name: "onto another display on the left", scale: plain, from: { x: 50, y: 40 }, to: { x: -700, y: -30 }, want: { x: 0, y: 0, w: 50, h: 40 } },
  ];
  for (const c of cases)
    it(c.name, () => {
      const image = { w: 1920 * (c.scale.x === 2 ? 2 : 1), h: 1080 * (c.scale.y === 2 ? 2 : 1) };
      expect(span(toDevice(c.from, c.scale, image), toDevice(c.to, c.scale, image))).toEqual(c.want);
    });
});

describe("handles", () => {
  const r: Rect = { x: 100, y: 100, w: 200, h: 100 };
  const hits: { name: string; at: Point; want: Handle | null }[] = [
    { name: "top-left corner", at: { x: 98, y: 103 }, want: "nw" },
    { name: "bottom-right corner", at: { x: 300, y: 200 }, want: "se" },
    { name: "top-right corner", at: { x: 304, y: 96 }, want: "ne" },
    { name: "left edge", at: { x: 101, y: 150 }, want: "w" },
    { name: "bottom edge", at: { x: 200, y: 205 }, want: "s" },
    { name: "inside moves", at: { x: 200, y: 150 }, want: "move" },
    { name: "outside is nothing", at: { x: 320, y: 150 }, want: null },
  ];
  for (const c of hits) it(`hit: ${c.name}`, () => expect(handleAt(r, c.at, 6)).toBe(c.want));

  it("a tiny region still offers the corner nearest to the pointer", () => {
    const tiny = { x: 50, y: 50, w: 4, h: 4 };
    expect(handleAt(tiny, { x: 55, y: 55 }, 6)).toBe("se");
    expect(handleAt(tiny, { x: 49, y: 49 }, 6)).toBe("nw");
  });

  const image = { w: 400, h: 300 };
  const drags: { name: string; handle: Handle; d: Point; want: Rect }[] = [
    { name: "the right edge widens", handle: "e", d: { x: 30, y: 9 }, want: { x: 100, y: 100, w: 230, h: 100 } },
    { name: "the top-left corner moves two edges", handle: "nw", d: { x: -20, y: 10 }, want: { x: 80, y: 110, w: 220, h: 90 } },
    { name: "an edge past its opposite turns over", handle: "w", d: { x: 250, y: 0 }, want: { x: 300, y: 100, w: 50, h: 100 } },
    { name: "an edge stops at the display's border", handle: "s", d: { x: 0, y: 500 }, want: { x: 100, y: 100, w: 200, h: 200 } },
    { name: "moving keeps the size", handle: "move", d: { x: 15, y: -5 }, want: { x: 115, y: 95, w: 200, h: 100 } },
    { name: "moving stops at the border, whole", handle: "move", d: { x: 500, y: -500 }, want: { x: 200, y: 0, w: 200, h: 100 } },
  ];
  for (const c of drags) it(`drag: ${c.name}`, () => expect(adjust(r, c.handle, c.d, image)).toEqual(c.want));
});

describe("the toolbar stays on the display", () => {
  const view = { w: 1000, h: 800 };
  const bar = { w: 300, h: 40 };
  const cases: { name: string; region: Rect; want: Point }[] = [
    { name: "under the region's right end", region: { x: 400, y: 100, w: 400, h: 200 }, want: { x: 500, y: 308 } },
    { name: "above when the region reaches the bottom", region: { x: 400, y: 500, w: 400, h: 290 }, want: { x: 500, y: 452 } },
    { name: "inside when the region fills the display", region: { x: 0, y: 0, w: 1000, h: 800 }, want: { x: 700, y: 752 } },
    { name: "not off the left edge for a narrow region", region: { x: 10, y: 10, w: 50, h: 50 }, want: { x: 0, y: 68 } },
  ];
  for (const c of cases) it(c.name, () => expect(toolbarAt(c.region, bar, view)).toEqual(c.want));
});

describe("a snip window's pixels on the screen", () => {
  const cases: { name: string; origin: Point; scale: Point; pixel: Point; screen: Point; region: Point }[] = [
    { name: "the first display", origin: { x: 0, y: 0 }, scale: plain, pixel: { x: 15, y: 40 }, screen: { x: 15, y: 40 }, region: { x: 15, y: 40 } },
    { name: "a display to its right", origin: { x: 1280, y: 0 }, scale: plain, pixel: { x: 15, y: 40 }, screen: { x: 1295, y: 40 }, region: { x: 1295, y: 40 } },
    { name: "a display above and left", origin: { x: -1920, y: -1080 }, scale: plain, pixel: { x: 0, y: 5 }, screen: { x: -1920, y: -1075 }, region: { x: -1920, y: -1075 } },
    { name: "a display at scale 2", origin: { x: 1920, y: 100 }, scale: hidpi, pixel: { x: 30, y: 10 }, screen: { x: 3870, y: 210 }, region: { x: 1935, y: 105 } },
  ];
  for (const c of cases)
    it(c.name, () => {
      expect(onScreen(c.pixel, c.origin, c.scale)).toEqual(c.screen);
      expect(regionOnScreen({ ...c.pixel, w: 10, h: 10 }, c.origin, c.scale)).toEqual(c.region);
    });
});
