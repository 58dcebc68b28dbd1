import { describe, expect, it } from "vitest";
import { draftOf, droppedIds, initialForm, mention, reduceForm, tokenOf, type FormEvent, type StartForm } from "./form";

const base = initialForm(["a1"], null, null);
const run = (s: StartForm, ...events: FormEvent[]) => events.reduce(reduceForm, s);

describe("the start form's inputs", () => {
  it.each<[string, StartForm, FormEvent[], Partial<StartForm>]>([
    ["a drop adds the new ids in order and skips what is there or not an id", base, [{ type: "dropped", ids: ["a2", "a1", 7, "a3"] }], { refIds: ["a1", "a2", "a3"] }],
    ["a removed reference goes, the others keep their order", initialForm(["a1", "a2", "a3"], null, null), [{ type: "removeRef", id: "a2" }], { refIds: ["a1", "a3"] }],
    ["the first project is taken until one is chosen", base, [{ type: "projectsRead", ids: ["P1", "P2"] }], { projectId: "P1" }],
    ["a chosen project stays when the list is read again", initialForm([], "P2", null), [{ type: "projectsRead", ids: ["P1", "P2"] }], { projectId: "P2" }],
    ["another project forgets the thread", initialForm([], "P1", "T1"), [{ type: "project", id: "P2" }], { projectId: "P2", threadId: null }],
    ["without a thread the project's first is taken", initialForm([], "P1", null), [{ type: "threadsRead", ids: ["T1", "T2"] }], { threadId: "T1" }],
    ["a thread still there stays", initialForm([], "P1", "T2"), [{ type: "threadsRead", ids: ["T1", "T2"] }], { threadId: "T2" }],
    ["a thread no longer there gives way to the first", initialForm([], "P1", "T9"), [{ type: "threadsRead", ids: ["T1"] }], { threadId: "T1" }],
    ["a project without threads starts a new one", initialForm([], "P1", null), [{ type: "threadsRead", ids: [] }], { threadId: "new" }],
    ["a new thread stays new whatever the project holds", initialForm([], "P1", "new"), [{ type: "threadsRead", ids: ["T1"] }], { threadId: "new" }],
  ])("%s", (_, from, events, want) => {
    expect(run(from, ...events)).toMatchObject(want);
  });

  it("slices come with a height and an overlap, kept when set, and leave none behind", () => {
    const sliced = run(base, { type: "capture", mode: "full_page_and_slices" });
    expect(sliced.html).toMatchObject({ captureMode: "full_page_and_slices", sliceHeight: 1200, overlap: 0 });
    const tuned = run(sliced, { type: "html", patch: { sliceHeight: 800, overlap: 40 } }, { type: "capture", mode: "full_page_and_slices" });
    expect(tuned.html).toMatchObject({ sliceHeight: 800, overlap: 40 });
    expect(run(tuned, { type: "capture", mode: "viewport" }).html).toMatchObject({ captureMode: "viewport", sliceHeight: null, overlap: null });
    // The defaults themselves are never changed.
    expect(base.html.sliceHeight).toBeNull();
  });

  it("a drop of nothing new leaves the state as it was", () => {
    expect(run(base, { type: "dropped", ids: ["a1"] })).toBe(base);
  });
});

describe("mentions", () => {
  it.each([
    ["a name without extension and spaces", { name: "咖啡 杯.png" }, 0, "咖啡杯"],
    ["an @ in the name is dropped", { name: "a@b.jpg" }, 0, "ab"],
    ["an asset not yet read by its place", undefined, 2, "参考3"],
    ["a name of spaces alone by its place", { name: " .png" }, 0, "参考1"],
  ])("the token of %s", (_, asset, index, token) => {
    expect(tokenOf(asset, index)).toBe(token);
  });

  it("goes in at the caret, which moves past it", () => {
    expect(mention("画海报", 1, "杯")).toEqual({ intent: "画@杯 海报", caret: 4 });
  });

  it("the draft names every reference by its token", () => {
    const s = initialForm(["a1", "a2"], "P", "T");
    expect(draftOf(s, new Map([["a1", { name: "杯.png" }]])).references).toEqual([
      { assetId: "a1", token: "杯" },
      { assetId: "a2", token: "参考2" },
    ]);
  });
});

describe("a drop from the library", () => {
  it.each([
    ["a list of ids", '["a1","a2"]', ["a1", "a2"]],
    ["a single value", '"a1"', null],
    ["no JSON", "a1,a2", null],
  ])("of %s", (_, raw, ids) => {
    expect(droppedIds(raw)).toEqual(ids);
  });
});
