import { describe, expect, it } from "vitest";
import type { LocalAgentRun } from "../../bridge";
import { imagePathsIn, isFinished, readRun } from "./runs";

function run(checkpoint: unknown, status = "running"): LocalAgentRun {
  return { id: "local_01", skill_id: "smart-refinement", target_asset_id: "a", status, phase: "plan", checkpoint, created_at: 1, updated_at: 2 };
}

describe("a local agent run as the panel shows it", () => {
  it("reads the goal, the counts and one line per record", () => {
    const v = readRun(
      run({
        input: { goal: "背景换成暖色" },
        records: [{ summary: "解析意图" }, { type: "generate" }, "自由文本", { x: 1 }],
        modelTurnCount: 3,
        generateAttemptCount: 1,
        spentCredits: 12,
      }),
    );
    expect(v).toEqual({ goal: "背景换成暖色", records: ["解析意图", "generate", "自由文本", '{"x":1}'], modelTurnCount: 3, generateAttemptCount: 1, spentCredits: 12 });
  });
  it("shows a checkpoint that did not parse as an empty one", () => {
    expect(readRun(run(null))).toEqual({ goal: null, records: [], modelTurnCount: 0, generateAttemptCount: 0, spentCredits: 0 });
  });
  it("finds each absolute picture path once, wherever it is", () => {
    const c = { a: "/lib/x.png", b: [{ c: "/lib/y.JPG" }, "relative/z.png", "/lib/x.png"], d: "/lib/notes.txt" };
    expect(imagePathsIn(c)).toEqual(["/lib/x.png", "/lib/y.JPG"]);
  });
  it("treats only the finished statuses as finished", () => {
    expect(["succeeded", "failed", "cancelled", "running", "awaiting_approval"].map(isFinished)).toEqual([true, true, true, false, false]);
  });
});
