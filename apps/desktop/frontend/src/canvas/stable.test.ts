import { describe, expect, it } from "vitest";
import { keepMeasured, keepUnchanged } from "./stable";

const n = (id: string, x: number, extra: Record<string, unknown> = {}) => ({ id, position: { x, y: 0 }, data: { text: id }, ...extra });

describe("a re-read canvas", () => {
  it("keeps the array itself when nothing changed, whatever the view added", () => {
    const prev = [n("a", 1, { selected: true, measured: { width: 10, height: 10 } }), n("b", 2)];
    expect(keepUnchanged(prev, [n("a", 1), n("b", 2)])).toBe(prev);
  });
  it("replaces only what changed, and takes new and removed entries", () => {
    const prev = [n("a", 1), n("b", 2), n("c", 3)];
    const next = [n("a", 1), n("b", 5), n("d", 4)];
    const out = keepUnchanged(prev, next);
    expect(out[0]).toBe(prev[0]);
    expect(out[1]).toBe(next[1]);
    expect(out[2]).toBe(next[2]);
    expect(out).toHaveLength(3);
  });
  it("a changed payload is a change", () => {
    const prev = [n("a", 1)];
    const next = [{ ...n("a", 1), data: { text: "new" } }];
    expect(keepUnchanged(prev, next)[0]).toBe(next[0]);
  });
  it("a new order is a new array with the same entries", () => {
    const prev = [n("a", 1), n("b", 2)];
    const out = keepUnchanged(prev, [n("b", 2), n("a", 1)]);
    expect(out).not.toBe(prev);
    expect(out[0]).toBe(prev[1]);
  });

  it.each([
    ["a number in the data", { a: { n: 1 } }, { a: { n: 2 } }, false],
    ["a key more", { a: 1 }, { a: 1, b: 2 }, false],
    ["a key left out as undefined", { a: 1, b: undefined }, { a: 1 }, true],
    ["a longer list", { l: [1, 2] }, { l: [1, 2, 3] }, false],
    ["equal lists of objects", { l: [{ x: 1 }] }, { l: [{ x: 1 }] }, true],
    ["what the view adds, deep in the data", { d: { selected: true, v: 1 } }, { d: { v: 1 } }, true],
    ["a list in place of an object", { a: [] }, { a: {} }, false],
    ["null in place of an object", { a: null }, { a: {} }, false],
  ] as [string, object, object, boolean][])("compares the content as its text would: %s", (_, a, b, same) => {
    const prev: { id: string }[] = [{ id: "x", ...a }];
    expect(keepUnchanged(prev, [{ id: "x", ...b }]) === prev).toBe(same);
  });
});


describe("a node made anew for a change", () => {
  const m = { width: 240, height: 140 };
  type Card = { id: string; position: { x: number; y: number }; width: number; height: number; measured?: typeof m };
  const card = (x: number, extra: Partial<Card> = {}): Card => ({ id: "a", position: { x, y: 0 }, width: 240, height: 140, ...extra });
  it.each([
    ["moved, keeps what was measured", card(0, { measured: m }), card(50), m],
    ["resized, is measured again", card(0, { measured: m }), card(50, { width: 300 }), undefined],
    ["never measured, has nothing to keep", card(0), card(50), undefined],
  ] as [string, Card, Card, typeof m | undefined][])("%s", (_, before, after, measured) => {
    const out = keepMeasured([before], [after]);
    expect(out[0].measured).toEqual(measured);
    expect(out[0].position).toEqual(after.position);
  });
  it("leaves the array alone when nothing is to be kept", () => {
    const prev = [card(0, { measured: m })];
    expect(keepMeasured(prev, prev)).toBe(prev);
    const next = [card(0, { measured: m })];
    expect(keepMeasured(prev, next)).toBe(next);
  });
});
