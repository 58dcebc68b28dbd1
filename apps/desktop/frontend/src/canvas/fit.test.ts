import { describe, expect, it } from "vitest";
import { FIT_MIN_ZOOM, coveredInsets, fitViewport, storableView, zoomFloor } from "./fit";
import { MIN_ZOOM } from "./model";

const pane = { left: 0, top: 0, right: 1200, bottom: 800 };
const rect = (left: number, top: number, w: number, h: number) => ({ left, top, right: left + w, bottom: top + h });

describe("what lies over the canvas", () => {
  it.each([
    ["the overview at the bottom right gives up the side that costs less of the pane", [rect(990, 640, 200, 150)], { top: 0, right: 210, bottom: 0, left: 0 }],
    ["a wide bar at the bottom gives up the bottom", [rect(300, 700, 880, 90)], { top: 0, right: 0, bottom: 100, left: 0 }],
    ["the zoom buttons at the bottom left give up the left", [rect(10, 660, 30, 130)], { top: 0, right: 0, bottom: 0, left: 40 }],
    ["a notice across the top gives up the top", [rect(0, 0, 1200, 44)], { top: 44, right: 0, bottom: 0, left: 0 }],
    ["a floating panel down the left gives up the left", [rect(8, 52, 340, 740)], { top: 0, right: 0, bottom: 0, left: 348 }],
    ["something outside the pane gives up nothing", [rect(1300, 0, 100, 100)], { top: 0, right: 0, bottom: 0, left: 0 }],
  ])("%s", (_, over, want) => expect(coveredInsets(pane, over)).toEqual(want));
});

describe("fit", () => {
  const size = { w: 1200, h: 800 };
  const insets = { top: 44, right: 0, bottom: 160, left: 348 };
  // Where a flow point is drawn.
  const on = (vp: { x: number; y: number; zoom: number }, x: number, y: number) => ({ x: x * vp.zoom + vp.x, y: y * vp.zoom + vp.y });

  it.each([
    ["a few cards, not closer than full size", { x: 100, y: 100, w: 400, h: 200 }],
    ["2,000 cards of a wide canvas", { x: 0, y: 0, w: 60 * 380, h: 34 * 160 }],
    ["20,000 cards, far below the wheel's floor", { x: -5000, y: -3000, w: 120 * 380, h: 84 * 160 }],
  ])("puts every card in the free part of the pane: %s", (_, content) => {
    const vp = fitViewport(content, size, insets);
    expect(vp.zoom).toBeLessThanOrEqual(1);
    const a = on(vp, content.x, content.y);
    const b = on(vp, content.x + content.w, content.y + content.h);
    expect(a.x).toBeGreaterThanOrEqual(insets.left - 0.01);
    expect(a.y).toBeGreaterThanOrEqual(insets.top - 0.01);
    expect(b.x).toBeLessThanOrEqual(size.w - insets.right + 0.01);
    expect(b.y).toBeLessThanOrEqual(size.h - insets.bottom + 0.01);
    // Centred there.
    expect((a.x + b.x) / 2).toBeCloseTo(insets.left + (size.w - insets.left - insets.right) / 2, 3);
  });

  it("goes below the wheel's floor where the cards need it, and the floor with it", () => {
    const huge = { x: 0, y: 0, w: 120 * 380, h: 84 * 160 };
    const vp = fitViewport(huge, size, insets);
    expect(vp.zoom).toBeLessThan(MIN_ZOOM);
    expect(zoomFloor(huge, size)).toBeLessThanOrEqual(vp.zoom);
    expect(zoomFloor({ x: 0, y: 0, w: 500, h: 500 }, size)).toBe(MIN_ZOOM);
    expect(zoomFloor(null, size)).toBe(MIN_ZOOM);
    expect(fitViewport({ x: 0, y: 0, w: 1e9, h: 1e9 }, size, insets).zoom).toBe(FIT_MIN_ZOOM);
  });
});

describe("a view to store", () => {
  const pane = { w: 1200, h: 800 };
  const middle = (vp: { x: number; y: number; zoom: number }) => ({ x: (600 - vp.x) / vp.zoom, y: (400 - vp.y) / vp.zoom });
  it("is the view itself within the stored range", () => {
    const vp = { x: -30, y: 12, zoom: 0.4 };
    expect(storableView(vp, pane)).toBe(vp);
  });
  it("keeps the middle of a view further out, at the lowest zoom stored", () => {
    const vp = fitViewport({ x: 0, y: 0, w: 40000, h: 20000 }, pane, { top: 0, right: 0, bottom: 0, left: 0 });
    const kept = storableView(vp, pane);
    expect(kept.zoom).toBe(MIN_ZOOM);
    expect(middle(kept).x).toBeCloseTo(middle(vp).x, 6);
    expect(middle(kept).y).toBeCloseTo(middle(vp).y, 6);
  });
});
