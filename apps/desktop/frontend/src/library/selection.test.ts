import { describe, expect, it } from "vitest";
import * as S from "./selection";

const ids = ["a", "b", "c", "d", "e", "f"];
const idAt = (i: number) => ids[i];
const chosen = (s: S.Selection) => [...s.ids].sort();

function run(steps: [number, S.Modifiers][]): S.Selection {
  return steps.reduce((s, [i, mods]) => S.click(s, idAt, i, mods), S.EMPTY);
}

describe("click", () => {
  it.each<[string, [number, S.Modifiers][], string[]]>([
    ["a click selects one", [[2, {}]], ["c"]],
    ["a second click replaces it", [[2, {}], [4, {}]], ["e"]],
    ["Shift selects the range from the anchor", [[1, {}], [4, { shift: true }]], ["b", "c", "d", "e"]],
    ["Shift backwards", [[4, {}], [1, { shift: true }]], ["b", "c", "d", "e"]],
    ["a second Shift replaces the range, same anchor", [[2, {}], [5, { shift: true }], [0, { shift: true }]], ["a", "b", "c"]],
    ["Ctrl adds", [[0, {}], [3, { ctrl: true }]], ["a", "d"]],
    ["Ctrl removes", [[0, {}], [3, { ctrl: true }], [0, { ctrl: true }]], ["d"]],
    ["Ctrl+Shift adds a range to what is there", [[0, {}], [3, { ctrl: true }], [5, { ctrl: true, shift: true }]], ["a", "d", "e", "f"]],
    ["a click past the end changes nothing", [[1, {}], [9, {}]], ["b"]],
  ])("%s", (_n, steps, expected) => {
    expect(chosen(run(steps))).toEqual(expected);
  });
});

describe("keyboard", () => {
  it("Shift+arrow grows the range from the anchor; a plain arrow moves alone", () => {
    let s = S.click(S.EMPTY, idAt, 2);
    s = S.moveTo(s, idAt, 3, true);
    s = S.moveTo(s, idAt, 4, true);
    expect(chosen(s)).toEqual(["c", "d", "e"]);
    expect(s.focus).toBe(4);
    s = S.moveTo(s, idAt, 5, false);
    expect(chosen(s)).toEqual(["f"]);
  });

  it("Ctrl+A selects all and keeps the focus", () => {
    const s = S.selectAll(ids, 3);
    expect(s.ids.size).toBe(6);
    expect(s.focus).toBe(3);
  });
});

describe("context click and refresh", () => {
  it("a right click inside the selection keeps it, outside selects the tile", () => {
    const s = run([[0, {}], [2, { shift: true }]]);
    expect(chosen(S.contextClick(s, idAt, 1))).toEqual(["a", "b", "c"]);
    expect(chosen(S.contextClick(s, idAt, 4))).toEqual(["e"]);
  });

  it("a new listing keeps the ids still listed", () => {
    const s = run([[0, {}], [2, { shift: true }]]);
    const r = S.reconcile(s, (id) => id !== "b", undefined, () => -1);
    expect(chosen(r)).toEqual(["a", "c"]);
  });
});
