import { describe, expect, it } from "vitest";
import type { AnalysisRecord } from "../bridge";
import { newestCaption, withBody } from "./captions";

const row = (id: string, kind: string, payload: string): AnalysisRecord => ({ id, asset_id: "a", kind, payload, provider: null, created_at: 1 });

describe("newestCaption", () => {
  it("takes the first caption row of the newest-first list, skipping other kinds", () => {
    const c = newestCaption([
      row("n1", "annotation", "{}"),
      row("c2", "caption", JSON.stringify({ text: "x", sections: [{ id: "s1", title: "主体", body: "猫" }, { title: "风格", body: "水彩" }] })),
      row("c1", "caption", JSON.stringify({ sections: [{ title: "旧", body: "旧" }] })),
    ]);
    expect(c).toEqual({ analysisId: "c2", sections: [{ id: "s1", title: "主体", body: "猫" }, { id: null, title: "风格", body: "水彩" }] });
  });

  it.each([
    ["not JSON", "{oops"],
    ["no sections", '{"text":"x"}'],
    ["sections of the wrong shape", '{"sections":[{"title":1},"x"]}'],
  ])("a payload with %s has no sections", (_n, payload) => {
    expect(newestCaption([row("c", "caption", payload)])?.sections).toEqual([]);
  });

  it("is null without a caption", () => expect(newestCaption([row("n", "annotation", "{}")])).toBeNull());

  it("changes one body and keeps the rest", () => {
    const s = [{ title: "a", body: "1" }, { title: "b", body: "2" }];
    expect(withBody(s, 1, "3")).toEqual([{ title: "a", body: "1" }, { title: "b", body: "3" }]);
    expect(s[1].body).toBe("2");
  });
});
