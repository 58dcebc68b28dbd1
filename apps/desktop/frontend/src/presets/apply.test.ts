import { describe, expect, it } from "vitest";
import { sampleText, withPreset } from "./apply";

describe("withPreset", () => {
  it.each([
    ["an empty prompt takes the preset", "", "胶片质感", "胶片质感"],
    ["blanks count as empty", "  \n", " 胶片质感 ", "胶片质感"],
    ["what was written follows the preset", "一只猫", "胶片质感", "胶片质感\n一只猫"],
    ["applied again, it is not doubled", "胶片质感\n一只猫", "胶片质感", "胶片质感\n一只猫"],
    ["an empty preset changes nothing", "一只猫", "  ", "一只猫"],
  ])("%s", (_n, prompt, text, want) => {
    expect(withPreset(prompt, text)).toBe(want);
  });
});

describe("sampleText", () => {
  const row = (kind: string, payload: object | string) => ({ id: kind, asset_id: "a", kind, payload: typeof payload === "string" ? payload : JSON.stringify(payload), provider: null, created_at: 1 });
  it.each([
    ["a generated sample gives its prompt", [row("caption", { text: "描述" }), row("generation_meta", { prompt: "月下荔枝" })], "月下荔枝"],
    ["a captioned sample gives its caption", [row("caption", { text: "- **构图**：居中" })], "- **构图**：居中"],
    ["an unreadable record is passed over", [row("generation_meta", "{oops"), row("caption", { text: "描述" })], "描述"],
    ["a record without text gives nothing", [row("generation_meta", { prompt: "" }), row("annotation", { shapes: [] })], null],
    ["an answer that is no list gives nothing", null, null],
  ])("%s", (_n, rows, want) => {
    expect(sampleText(rows)).toBe(want);
  });
});
