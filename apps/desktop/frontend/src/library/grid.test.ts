import { describe, expect, it } from "vitest";
import * as G from "./grid";

describe("a large library is reachable at every tile size", () => {
  const count = 250_000;
  const viewport = 700;
  it.each([80, 120, 160, 240, 320, 400])("tile %i px", (tileSize) => {
    const g = G.geometry(1100, tileSize, count);
    const end = G.clampScroll(g, viewport, Number.MAX_SAFE_INTEGER);
    const rows = G.visibleRows(g, viewport, end);
    expect(rows.last).toBe(g.rows);
    // The last tile's row lies inside the viewport.
    const lastRowTop = G.rowTop(g, g.rows - 1, end);
    expect(lastRowTop).toBeGreaterThanOrEqual(0);
    expect(lastRowTop + g.rowHeight).toBeLessThanOrEqual(viewport + G.GAP);
    // Only a window of rows is drawn, wherever the offset is.
    const drawn = (rows.last - rows.first) * g.columns;
    expect(drawn).toBeLessThanOrEqual((Math.ceil(viewport / g.rowHeight) + 3) * g.columns);
    // Dragging the scrollbar's thumb to the bottom reaches the end.
    expect(G.offsetForThumbDrag(g, viewport, viewport, 0, viewport * 2)).toBe(end);
  });
});

describe("geometry", () => {
  it("fits whole tiles and stretches them to the row", () => {
    const g = G.geometry(1000, 160, 10);
    expect(g.columns).toBe(5);
    expect(g.columns * (g.tile + G.GAP)).toBeLessThanOrEqual(1000 - G.GAP);
    expect(g.rows).toBe(2);
  });

  it("keeps one column in a narrow window", () => {
    expect(G.geometry(50, 160, 3).columns).toBe(1);
  });

  it("draws nothing for an empty list", () => {
    const g = G.geometry(1000, 160, 0);
    expect(G.visibleRows(g, 600, 0)).toEqual({ first: 0, last: 0 });
    expect(G.thumb(g, 600, 0, 600)).toBeNull();
  });
});

describe("scrollToShow", () => {
  const g = G.geometry(1000, 160, 1000);
  it.each([
    ["a tile in view stays", 0, 0, 0],
    ["a tile below scrolls until its row's bottom shows", 0, 5 * 5, 6 * g.rowHeight + G.GAP - 600],
    ["a tile above scrolls to its row's top", 50 * g.rowHeight, 5, g.rowHeight],
  ])("%s", (_n, offset, index, expected) => {
    expect(G.scrollToShow(g, 600, offset, index)).toBe(expected);
  });
});

describe("moveIndex", () => {
  // 5 columns, 12 tiles: the last row holds 10 and 11.
  const g = G.geometry(1000, 160, 12);
  it.each<[string, number, G.Move, number]>([
    ["right", 3, "right", 4],
    ["right stops at the end", 11, "right", 11],
    ["left stops at the start", 0, "left", 0],
    ["down a row", 2, "down", 7],
    ["down onto a short last row lands on its last tile", 8, "down", 11],
    ["down in the last row stays", 10, "down", 10],
    ["up in the first row stays", 3, "up", 3],
    ["up a row", 7, "up", 2],
    ["home", 7, "home", 0],
    ["end", 2, "end", 11],
    ["nothing focused starts at the first", -1, "down", 0],
  ])("%s", (_n, from, move, to) => {
    expect(G.moveIndex(g, 600, 12, from, move)).toBe(to);
  });
});

describe("offsetKeeping", () => {
  // 10 000 tiles in a grid 1000 px wide.
  const at = (tile: number) => G.geometry(1000, tile, 10_000);
  const topIndex = (g: G.GridGeometry, offset: number) => Math.floor((offset - G.GAP) / g.rowHeight) * g.columns;
  it.each([
    ["larger tiles", 160, 320, 40 * at(160).rowHeight + G.GAP],
    ["smaller tiles", 320, 120, 75 * at(320).rowHeight + G.GAP],
    ["halfway into a row", 160, 240, 12.5 * at(160).rowHeight + G.GAP],
  ])("%s keep the top tile at the top", (_n, before, after, offset) => {
    const from = at(before);
    const to = at(after);
    const kept = G.offsetKeeping(from, to, offset);
    const index = topIndex(from, offset);
    // The tile is in the new top row, as far into it as before.
    expect(topIndex(to, kept)).toBe(Math.floor(index / to.columns) * to.columns);
    expect(((kept - G.GAP) / to.rowHeight) % 1).toBeCloseTo(((offset - G.GAP) / from.rowHeight) % 1);
  });

  it("keeps the very top", () => {
    expect(G.offsetKeeping(at(160), at(320), 0)).toBe(0);
  });
});

describe("slotCount", () => {
  // Viewports just over and under a whole number of rows, where the drawn
  // window is at its largest, as well as a single column and tiny tiles.
  const cases: [string, number, number, number][] = [
    ["a wide window of small tiles", 1100, 80, 700],
    ["large tiles", 1100, 400, 900],
    ["one column", 200, 160, 500],
    ["a viewport of whole rows", 1000, 160, 3 * (G.geometry(1000, 160, 1).rowHeight) - G.GAP],
    ["a viewport just over whole rows", 1000, 160, 3 * (G.geometry(1000, 160, 1).rowHeight) - G.GAP + 1],
    ["a viewport lower than a row", 1000, 320, 100],
  ];
  it.each(cases)("gives every tile drawn a slot of its own: %s", (_name, width, tileSize, viewport) => {
    const g = G.geometry(width, tileSize, 10_000);
    const slots = G.slotCount(g, viewport);
    let largest = 0;
    for (let offset = 0; offset <= 5 * g.rowHeight; offset += 0.5) {
      const rows = G.visibleRows(g, viewport, offset);
      const seen = new Set<number>();
      for (let i = rows.first * g.columns; i < rows.last * g.columns; i++) seen.add(i % slots);
      const drawn = (rows.last - rows.first) * g.columns;
      expect(seen.size, `offset ${offset}`).toBe(drawn);
      largest = Math.max(largest, drawn);
    }
    // No more slots than the largest window needs.
    expect(slots).toBe(largest);
  });

  it.each(cases)("draws the rows in sight in every slot, but at the end: %s", (_name, width, tileSize, viewport) => {
    const count = 10_000;
    const g = G.geometry(width, tileSize, count);
    const slots = G.slotCount(g, viewport);
    const end = G.maxScroll(g, viewport);
    for (const offset of [...Array(2000).keys()].map((k) => k * 0.5).concat([end - 1, end])) {
      const sight = G.visibleRows(g, viewport, offset);
      const drawn = G.drawnRows(g, viewport, offset);
      expect(drawn.first, `offset ${offset}`).toBe(sight.first);
      expect(drawn.last, `offset ${offset}`).toBeGreaterThanOrEqual(sight.last);
      const tiles = Math.min(count, drawn.last * g.columns) - drawn.first * g.columns;
      if (drawn.last < g.rows) expect(tiles, `offset ${offset}`).toBe(slots);
      else expect(tiles, `offset ${offset}`).toBeLessThanOrEqual(slots);
    }
  });
});
