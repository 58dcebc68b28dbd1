import { describe, expect, it } from "vitest";
import { bySource, editor, editRule, emptyEditor, type Editor, needsReview, newRule, problem, sameRules, toEdits, type ProfileSummary, type Rule } from "./model";
import { scopeKeyOf } from "./data";

const texts = {
  tooMany: "too many",
  badCategory: (c: string) => `category ${c}`,
  badPolarity: (p: string) => `polarity ${p}`,
  badValue: "value",
};
const rule = (patch: Partial<Rule> = {}): Rule => ({ ...newRule("light"), value: "柔和侧光", ...patch });

describe("a draft's rules", () => {
  it.each<[string, Rule[], { index: number; text: string } | null]>([
    ["valid rules", [rule(), rule({ polarity: "must" })], null],
    ["no rules at all", [], null],
    ["sixty-four rules", Array.from({ length: 64 }, () => rule()), null],
    ["sixty-five rules", Array.from({ length: 65 }, () => rule()), { index: 64, text: "too many" }],
    ["an unknown category", [rule(), rule({ category: "Light" })], { index: 1, text: "category Light" }],
    ["an unknown polarity", [rule({ polarity: "never" })], { index: 0, text: "polarity never" }],
    ["a blank value", [rule({ value: "   " })], { index: 0, text: "value" }],
    ["200 Chinese characters", [rule({ value: "光".repeat(200) })], null],
    ["201 Chinese characters", [rule({ value: "光".repeat(201) })], { index: 0, text: "value" }],
  ])("%s", (_n, rules, want) => expect(problem(rules, texts)).toEqual(want));

  it("makes an edited rule the user's and sends no ids", () => {
    const stored = [rule({ id: "", confirmedByUser: false, confidence: 0.7 })];
    const edited = editRule(stored, 0, { value: " 冷色调 " });
    expect(edited[0]).toMatchObject({ value: " 冷色调 ", confirmedByUser: true, confidence: 0.7 });
    expect(toEdits(edited)[0]).toEqual({
      category: "light",
      value: "冷色调",
      polarity: "prefer",
      confidence: 0.7,
      supportingAssetIds: [],
      opposingAssetIds: [],
      confirmedByUser: true,
    });
    expect(sameRules(stored, stored.map((r) => ({ ...r, id: "other" })))).toBe(true);
    expect(sameRules(stored, edited)).toBe(false);
    expect(sameRules([rule({ value: "甲" }), rule({ value: "乙" })], [rule({ value: "乙" }), rule({ value: "甲" })])).toBe(true);
    expect(sameRules([rule(), rule()], [rule()])).toBe(false);
  });

  it.each([
    ["a rule quoting an annotation", "待核对的原图标注：红色标志", true],
    ["the marker later in the text", "标志 待核对的原图标注：", false],
  ])("%s", (_n, value, want) => expect(needsReview(rule({ value }))).toBe(want));
});

describe("the list", () => {
  const p = (id: string, folderId: string, name: string, version: number): ProfileSummary => ({
    id, folderId, name, version, projectId: null, status: "draft", extractor: "local_baseline", summary: "", sourceCount: 1, ruleCount: 0, createdAt: 0, confirmedAt: null,
  });
  it("groups versions by source, newest first, sources by name", () => {
    const g = bySource([p("a1", "f-b", "poster", 1), p("b2", "f-a", "banner", 2), p("a2", "f-b", "poster", 2), p("b1", "f-a", "banner", 1)]);
    expect(g.map((x) => [x.name, x.versions.map((v) => v.id)])).toEqual([
      ["banner", ["b2", "b1"]],
      ["poster", ["a2", "a1"]],
    ]);
  });
});

describe("the source key of a set of assets", () => {
  it("depends on the set, not its order", () => {
    expect(scopeKeyOf(["b", "a"])).toBe(scopeKeyOf(["a", "b"]));
    expect(scopeKeyOf(["a", "b"])).not.toBe(scopeKeyOf(["a", "c"]));
    expect(scopeKeyOf(["a"])).toMatch(/^assets-[0-9a-f]{16}$/u);
  });
});

describe("the draft editor", () => {
  const a = [rule({ value: "柔光" })];
  const b = [rule({ value: "冷色" })];
  const mine = [rule({ value: "我的" })];
  const c = [rule({ value: "新版" })];
  it.each<[string, Editor, Parameters<typeof editor>[1], Editor]>([
    ["the first answer fills it", emptyEditor, { type: "stored", rules: a }, { rules: a, base: a }],
    ["a newer answer replaces rules the user left alone", { rules: a, base: a }, { type: "stored", rules: b }, { rules: b, base: b }],
    ["a newer answer keeps the user's edits", { rules: mine, base: a }, { type: "stored", rules: b }, { rules: mine, base: b }],
    ["a save's answer replaces what was sent", { rules: mine, base: a }, { type: "saved", sent: mine, rules: c }, { rules: c, base: c }],
    ["edits made while saving stay", { rules: b, base: a }, { type: "saved", sent: mine, rules: c }, { rules: b, base: c }],
    ["an edit leaves the base", { rules: a, base: a }, { type: "set", rules: mine }, { rules: mine, base: a }],
  ])("%s", (_n, from, action, want) => expect(editor(from, action)).toEqual(want));

  it("the same rules in another order are no edit", () => {
    const two = [rule({ value: "一" }), rule({ value: "二" })];
    expect(editor({ rules: [...two].reverse(), base: two }, { type: "stored", rules: c }).rules).toBe(c);
  });
});
