import { describe, expect, it } from "vitest";
import { asset } from "../bridge/fakeLibrary";
import type { CaptionSectionRecord } from "../bridge";
import { annotationSection } from "./data";

const record = (sections: CaptionSectionRecord[] | null) => ({ ...asset("a"), caption: null, sections, dimensions: null, parse_status: null });

describe("annotationSection", () => {
  it.each<[string, CaptionSectionRecord[] | null, string | null]>([
    ["none without sections", null, null],
    ["the section the annotation gave", [{ id: "01A", title: "构图", body: "居中" }, { id: "anno:01B", title: "标注", body: "主体；光线" }], "主体；光线"],
    // A caption's own section of that title is the caption's, not an annotation.
    ["not a caption's section titled the same", [{ id: "01A", title: "标注", body: "旧" }], null],
    ["not a section without id", [{ title: "标注", body: "旧" }], null],
  ])("%s", (_n, sections, body) => {
    expect(annotationSection(record(sections))?.body ?? null).toBe(body);
  });
});
