import { describe, expect, it } from "vitest";
import { searchUsesIndex, formatSearch, formatSmart, parseSearch, parseSmart, searchFindsAnything, smartProblem, type SmartTerm } from "./query";

describe("search terms", () => {
  it.each([
    ["words at any white space", "猫  海边\tposter", [["猫", false], ["海边", false], ["poster", false]]],
    ["a minus word excludes", "cat -dog", [["cat", false], ["dog", true]]],
    ["a lone minus is a word", "- cat", [["-", false], ["cat", false]]],
    ["nothing", "   ", []],
  ])("%s", (_n, q, terms) => {
    expect(parseSearch(q).map((t) => [t.text, t.exclude])).toEqual(terms);
  });

  it.each([
    ["a required word", "cat", true],
    ["only excluded words", "-cat -dog", false],
    ["blanks", "  ", false],
  ])("finds anything: %s", (_n, q, yes) => expect(searchFindsAnything(q)).toBe(yes));

  it("writes terms back without blanks inside a word", () => {
    expect(formatSearch([{ text: "海 边", exclude: false }, { text: "dog", exclude: true }, { text: " ", exclude: false }])).toBe("海边 -dog");
  });
});

describe("smart query", () => {
  it.each<[string, SmartTerm, string]>([
    ["a tag", { kind: "tag", value: " 风景 " }, "tag:风景"],
    ["a format, without dot, lower case", { kind: "ext", value: ".PNG" }, "ext:png"],
    ["a source", { kind: "source", value: "extension" }, "source:extension"],
    ["generated", { kind: "generated", value: "ignored" }, "source:generated"],
    ["not generated", { kind: "notGenerated", value: "" }, "source:!generated"],
  ])("%s", (_n, term, text) => {
    expect(formatSmart(term)).toBe(text);
    const back = parseSmart(text)!;
    expect(back.kind).toBe(term.kind);
    expect(formatSmart(back)).toBe(text);
  });

  it.each([
    ["an unknown prefix", "colour:red"],
    ["a prefix without value", "tag:"],
    ["a blank before the filter", " source:generated"],
  ])("understands no %s", (_n, text) => expect(parseSmart(text)).toBeNull());

  it.each<[string, SmartTerm, ReturnType<typeof smartProblem>]>([
    ["an empty tag", { kind: "tag", value: "  " }, "empty"],
    ["a format with a blank", { kind: "ext", value: "p ng" }, "spaces"],
    ["a tag with a blank is fine", { kind: "tag", value: "蓝 天" }, null],
    ["generated needs no value", { kind: "generated", value: "" }, null],
  ])("problem: %s", (_n, term, problem) => expect(smartProblem(term)).toBe(problem));
});

describe("searchUsesIndex", () => {
  it.each<[string, string, boolean]>([
    ["a word of three letters", "har", true],
    ["a word of two", "ha", false],
    ["two CJK characters", "海边", false],
    ["three CJK characters", "海边的", true],
    ["a short word beside a long one", "ha harbor", true],
    ["a long word only excluded", "ha -harbor", false],
    ["an emoji counted as one character", "🌊🌊", false],
  ])("%s", (_n, query, uses) => {
    expect(searchUsesIndex(query)).toBe(uses);
  });
});
