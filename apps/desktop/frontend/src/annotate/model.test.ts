import { describe, expect, it } from "vitest";
import {
  addText,
  annotatedName,
  begin,
  canUndo,
  documentOf,
  draftOf,
  emptyDoc,
  end,
  erase,
  exportSize,
  fit,
  hitTest,
  move,
  primitives,
  restoreDraft,
  scalePrim,
  strokeWidth,
  undo,
  type Doc,
  type Mark,
  type Point,
  type Tool,
} from "./model";

const SIZE = { width: 1000, height: 500 };
const RED = "#e5484d";

function drag(doc: Doc, tool: Tool, from: Point, ...path: Point[]): Doc {
  let d = begin(doc, tool, RED, from);
  for (const p of path) d = move(d, p);
  return end(d);
}

describe("drawing marks", () => {
  it("keeps a drag as a mark and drops what was only a click", () => {
    const cases: { name: string; tool: Tool; path: Point[]; kept: boolean }[] = [
      { name: "arrow dragged", tool: "arrow", path: [{ x: 10, y: 10 }, { x: 200, y: 100 }], kept: true },
      { name: "arrow clicked", tool: "arrow", path: [{ x: 10, y: 10 }, { x: 12, y: 11 }], kept: false },
      { name: "box dragged", tool: "box", path: [{ x: 10, y: 10 }, { x: 300, y: 200 }], kept: true },
      // A drag along one axis draws no box.
      { name: "box flat", tool: "box", path: [{ x: 10, y: 10 }, { x: 300, y: 11 }], kept: false },
      { name: "pen stroke", tool: "pen", path: [{ x: 10, y: 10 }, { x: 30, y: 20 }, { x: 60, y: 15 }], kept: true },
      { name: "pen dot", tool: "pen", path: [{ x: 10, y: 10 }], kept: false },
    ];
    for (const c of cases) {
      const d = drag(emptyDoc(SIZE), c.tool, c.path[0], ...c.path.slice(1));
      expect(d.marks.length, c.name).toBe(c.kept ? 1 : 0);
      expect(d.draft, c.name).toBeNull();
    }
  });

  it("keeps points inside the picture", () => {
    const d = drag(emptyDoc(SIZE), "arrow", { x: -50, y: 20 }, { x: 1500, y: 900 });
    expect(d.marks[0]).toMatchObject({ from: { x: 0, y: 20 }, to: { x: 1000, y: 500 } });
  });

  it("takes text only when it has words", () => {
    let d = addText(emptyDoc(SIZE), { x: 5, y: 5 }, "   ", RED);
    expect(d.marks).toHaveLength(0);
    d = addText(d, { x: 5, y: 5 }, "  主体 ", RED);
    expect(d.marks).toEqual([{ type: "text", color: RED, at: { x: 5, y: 5 }, text: "主体" }]);
  });
});

describe("undo", () => {
  it("takes back the last mark, then the one before", () => {
    let d = drag(emptyDoc(SIZE), "arrow", { x: 10, y: 10 }, { x: 200, y: 100 });
    d = drag(d, "box", { x: 300, y: 100 }, { x: 500, y: 300 });
    d = undo(d);
    expect(d.marks.map((m) => m.type)).toEqual(["arrow"]);
    d = undo(d);
    expect(d.marks).toEqual([]);
    expect(canUndo(d)).toBe(false);
    expect(undo(d)).toBe(d);
  });

  it("puts an erased mark back where it was in the stack", () => {
    let d = drag(emptyDoc(SIZE), "box", { x: 100, y: 100 }, { x: 400, y: 400 });
    d = drag(d, "arrow", { x: 600, y: 50 }, { x: 900, y: 50 });
    d = addText(d, { x: 700, y: 300 }, "光", RED);
    d = erase(d, { x: 750, y: 50 });
    expect(d.marks.map((m) => m.type)).toEqual(["box", "text"]);
    d = undo(d);
    expect(d.marks.map((m) => m.type)).toEqual(["box", "arrow", "text"]);
  });

  it("erasing empty space changes nothing and leaves nothing to undo", () => {
    const d = drag(emptyDoc(SIZE), "arrow", { x: 10, y: 10 }, { x: 200, y: 10 });
    const e = erase(d, { x: 900, y: 450 });
    expect(e).toBe(d);
  });
});

describe("hitTest", () => {
  const marks: Mark[] = [
    { type: "box", color: RED, from: { x: 100, y: 100 }, to: { x: 300, y: 300 } },
    { type: "arrow", color: RED, from: { x: 500, y: 100 }, to: { x: 800, y: 100 } },
    { type: "pen", color: RED, points: [{ x: 500, y: 400 }, { x: 600, y: 400 }, { x: 600, y: 450 }] },
    { type: "text", color: RED, at: { x: 800, y: 300 }, text: "ab" },
    // Drawn last, over the box's corner.
    { type: "arrow", color: RED, from: { x: 250, y: 250 }, to: { x: 400, y: 400 } },
  ];
  it.each([
    ["inside the box", { x: 150, y: 150 }, 0],
    ["near the arrow's shaft", { x: 650, y: 104 }, 1],
    ["past the arrow's tip", { x: 840, y: 100 }, -1],
    ["on the pen's second segment", { x: 601, y: 430 }, 2],
    ["on the text", { x: 805, y: 310 }, 3],
    ["right of the text", { x: 900, y: 310 }, -1],
    ["where the later arrow crosses the box", { x: 270, y: 270 }, 4],
    ["empty space", { x: 50, y: 450 }, -1],
  ])("%s", (_name, at, want) => {
    expect(hitTest(marks, at, SIZE)).toBe(want);
  });
});

describe("primitives", () => {
  it("an arrow's head ends at its tip and its shaft stops at the head", () => {
    const [shaft, head] = primitives({ type: "arrow", color: RED, from: { x: 0, y: 0 }, to: { x: 100, y: 0 } }, SIZE);
    const w = strokeWidth(SIZE);
    expect(shaft).toMatchObject({ kind: "line", points: [{ x: 0, y: 0 }, { x: 100 - 5 * w, y: 0 }], width: w });
    expect(head.kind).toBe("polygon");
    if (head.kind !== "polygon") return;
    expect(head.points[0]).toEqual({ x: 100, y: 0 });
    // The base crosses the shaft, as wide in all as the head is long.
    expect(Math.abs(head.points[1].y - head.points[2].y)).toBeCloseTo(5 * w);
    expect(head.points[1].x).toBeCloseTo(100 - 5 * w);
  });

  it("a box drawn from any corner is the same rectangle", () => {
    const a = primitives({ type: "box", color: RED, from: { x: 300, y: 200 }, to: { x: 100, y: 50 } }, SIZE);
    expect(a).toEqual([{ kind: "rect", x: 100, y: 50, w: 200, h: 150, color: RED, width: strokeWidth(SIZE) }]);
  });

  it("lines grow with the picture", () => {
    expect(strokeWidth({ width: 100, height: 80 })).toBe(2);
    expect(strokeWidth({ width: 4000, height: 3000 })).toBe(20);
  });
});

describe("export geometry", () => {
  it("keeps a picture's size up to the limit and scales larger ones down", () => {
    expect(exportSize({ width: 1200, height: 800 })).toEqual({ width: 1200, height: 800, scale: 1 });
    expect(exportSize({ width: 8192, height: 2048 })).toEqual({ width: 4096, height: 1024, scale: 0.5 });
  });

  it("scales every part of a primitive with the picture", () => {
    const [rect] = primitives({ type: "box", color: RED, from: { x: 10, y: 20 }, to: { x: 110, y: 70 } }, SIZE);
    expect(scalePrim(rect, 0.5)).toEqual({ kind: "rect", x: 5, y: 10, w: 50, h: 25, color: RED, width: strokeWidth(SIZE) / 2 });
  });

  it("fits a picture into the view without enlarging it", () => {
    expect(fit({ width: 2000, height: 1000 }, { width: 1000, height: 1000 })).toEqual({ scale: 0.5, x: 0, y: 250 });
    expect(fit({ width: 200, height: 100 }, { width: 1000, height: 500 })).toEqual({ scale: 1, x: 400, y: 200 });
  });
});

describe("the saved document", () => {
  it("lists every mark as a shape and gives only text marks a token", () => {
    let d = drag(emptyDoc(SIZE), "arrow", { x: 10.04, y: 10 }, { x: 200, y: 100 });
    d = drag(d, "box", { x: 300, y: 100 }, { x: 500, y: 300 });
    d = addText(d, { x: 40, y: 60 }, "主体", RED);
    d = addText(d, { x: 40, y: 90 }, "光线", RED);
    const doc = JSON.parse(documentOf(d)) as { width: number; height: number; shapes: Record<string, unknown>[] };
    expect(doc.width).toBe(1000);
    expect(doc.shapes.map((s) => s.type)).toEqual(["arrow", "box", "text", "text"]);
    expect(doc.shapes[0].from).toEqual({ x: 10, y: 10 });
    // The library joins the tokens of a document in order.
    expect(doc.shapes.filter((s) => typeof s.token === "string").map((s) => s.token)).toEqual(["主体", "光线"]);
  });

  it.each([
    ["海边.jpg", "海边-标注.png"],
    ["a.b.webp", "a.b-标注.png"],
    ["无扩展名", "无扩展名-标注.png"],
    [".hidden", ".hidden-标注.png"],
    ["", "image-标注.png"],
  ])("names %j as %j", (name, want) => {
    expect(annotatedName(name)).toBe(want);
  });
});

describe("the draft of marks not saved yet", () => {
  const drawn = () => addText(drag(drag(emptyDoc(SIZE), "arrow", { x: 10, y: 10 }, { x: 200, y: 100 }), "pen", { x: 5, y: 5 }, { x: 50, y: 40 }, { x: 90, y: 20 }), { x: 300, y: 300 }, "主体", "#3e63dd");

  it("gives the marks back in order with their colours, each undone on its own", () => {
    const d = drawn();
    let back = restoreDraft(draftOf(d), SIZE)!;
    expect(back.marks).toEqual(d.marks);
    back = undo(back);
    expect(back.marks.map((m) => m.type)).toEqual(["arrow", "pen"]);
  });

  it("keeps a text still being typed as a mark", () => {
    const back = restoreDraft(draftOf(emptyDoc(SIZE), { at: { x: 40, y: 60 }, text: " 光线 ", color: RED }), SIZE);
    expect(back?.marks).toEqual([{ type: "text", color: RED, at: { x: 40, y: 60 }, text: "光线" }]);
  });

  it("is nothing without marks", () => {
    expect(draftOf(emptyDoc(SIZE))).toBe("");
    expect(draftOf(emptyDoc(SIZE), { at: { x: 1, y: 1 }, text: "  ", color: RED })).toBe("");
  });

  it.each<[string, string | null]>([
    ["nothing kept", null],
    ["not JSON", "{marks"],
    ["a picture of another size", draftOf(drag(emptyDoc({ width: 800, height: 500 }), "arrow", { x: 10, y: 10 }, { x: 200, y: 100 }))],
    ["no marks", JSON.stringify({ version: 1, size: SIZE, marks: [] })],
    ["a mark of no known kind", JSON.stringify({ version: 1, size: SIZE, marks: [{ type: "star", color: RED, at: { x: 1, y: 1 } }] })],
    ["a mark without its colour", JSON.stringify({ version: 1, size: SIZE, marks: [{ type: "box", from: { x: 1, y: 1 }, to: { x: 90, y: 90 } }] })],
    ["a point that is no number", JSON.stringify({ version: 1, size: SIZE, marks: [{ type: "arrow", color: RED, from: { x: "1", y: 1 }, to: { x: 90, y: 90 } }] })],
  ])("restores nothing from %s", (_n, text) => {
    expect(restoreDraft(text, SIZE)).toBeNull();
  });

  it("keeps restored points inside the picture", () => {
    const text = JSON.stringify({ version: 1, size: SIZE, marks: [{ type: "box", color: RED, from: { x: -40, y: 10 }, to: { x: 5000, y: 90 } }] });
    expect(restoreDraft(text, SIZE)?.marks[0]).toMatchObject({ from: { x: 0, y: 10 }, to: { x: 1000, y: 90 } });
  });
});
