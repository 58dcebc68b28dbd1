import { describe, expect, it } from "vitest";
import { GAP, settleFresh } from "./placement";

const card = (id: string, x: number, y: number, more: Partial<{ kind: string; role: string; width: number; height: number; positionLocked: boolean; hiddenAt: number }> = {}) => ({
  id,
  x,
  y,
  width: 200,
  height: 150,
  kind: "asset",
  ...more,
});
const link = (fromNodeId: string, toNodeId: string, kind: string, ordinal = 0) => ({ fromNodeId, toNodeId, kind, ordinal });
const meets = (a: { x: number; y: number; width: number; height: number }, b: typeof a) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

describe("the cards a generation makes", () => {
  // A source card in the middle, a card to its right, and far off to the
  // right the content's edge where the prompt was put.
  const source = card("src", 0, 0);
  const neighbour = card("nb", 200 + 2 * GAP, 0);
  const far = card("edge", 20000, 0);

  it("put the prompt beside its source in free space, its results beside it in order", () => {
    const prompt = card("p", 20400, 0, { kind: "prompt", width: 260, height: 148 });
    const r0 = card("r0", 20700, 0, { role: "output" });
    const r1 = card("r1", 20700, 0, { role: "output" }); // on top of the first
    const nodes = [source, neighbour, far, prompt, r0, r1];
    const edges = [link("src", "p", "input"), link("p", "r0", "produced", 0), link("p", "r1", "produced", 1)];
    const moved = settleFresh(nodes, edges, new Set(["p", "r0", "r1"]));
    const placed = nodes.map((n) => ({ ...n, ...(moved.get(n.id) ?? {}) }));
    const get = (id: string) => placed.find((n) => n.id === id)!;
    // Near the source, clear of it and of its neighbour.
    expect(Math.abs(get("p").x - source.x)).toBeLessThan(1000);
    expect(Math.abs(get("p").y - source.y)).toBeLessThan(1000);
    for (let i = 0; i < placed.length; i++) for (let j = i + 1; j < placed.length; j++) expect(meets(placed[i], placed[j]), `${placed[i].id} over ${placed[j].id}`).toBe(false);
    // The first result to the right of its prompt, the second beside the first.
    expect(get("r0").x).toBeGreaterThan(get("p").x);
    expect(Math.abs(get("r0").x - get("p").x)).toBeLessThan(1000);
    expect(Math.abs(get("r1").x - get("r0").x)).toBeLessThan(1000);
  });

  it.each([
    ["a prompt clear of others and beside its source", [card("p", 200 + 2 * GAP, 400, { kind: "prompt" })], [link("src", "p", "input")]],
    ["a pinned prompt, even over another card", [card("p", 0, 0, { kind: "prompt", positionLocked: true })], [link("src", "p", "input")]],
    ["a result clear and beside its prompt", [card("p", 0, 400, { kind: "prompt" }), card("r", 300, 400, { role: "output" })], [link("p", "r", "produced")]],
  ])("leave %s where it is", (_, made, edges) => {
    const nodes = [source, ...made];
    expect(settleFresh(nodes, edges, new Set(made.map((n) => n.id)))).toEqual(new Map());
  });

  it("move a card with nothing to belong to only off another, near where it was", () => {
    const nodes = [source, card("p", 20, 10, { kind: "prompt" })];
    const to = settleFresh(nodes, [], new Set(["p"])).get("p")!;
    expect(meets({ ...nodes[1], ...to }, source)).toBe(false);
    expect(Math.hypot(to.x - 20, to.y - 10)).toBeLessThan(400);
  });

  it("pass over hidden cards, as places to take and as sources", () => {
    const hidden = card("h", 0, 0, { hiddenAt: 1 });
    const nodes = [hidden, card("p", 20000, 0, { kind: "prompt" })];
    expect(settleFresh(nodes, [link("h", "p", "input")], new Set(["p"]))).toEqual(new Map());
  });
});
