import { describe, expect, it } from "vitest";
import type { DeleteImpact } from "./data";
import { initialDelete, initialList, mayDelete, planOf, reduceDelete, reduceList, runChange, toggled, type DeleteAction, type ListAction, type ListState } from "./model";

const impact: DeleteImpact = {
  physical: { exclusive_asset_count: 2, exclusive_file_count: 2, preserved_shared_count: 1, preserved_unsafe_count: 0, confirmation: "ef".repeat(32) },
  project_asset_count: 3,
  thread_count: 1,
  node_count: 2,
  running_generation_count: 0,
  running_agent_count: 0,
};

const after = (...actions: DeleteAction[]) => actions.reduce(reduceDelete, initialDelete);

describe("the deletion dialog", () => {
  it.each([
    ["keeping may start at once", [], true],
    ["the exclusive mode waits for the name", [{ type: "mode", mode: "delete_exclusive" }], false],
    ["the exclusive mode with the name typed", [{ type: "mode", mode: "delete_exclusive" }, { type: "typed", text: "海边" }], true],
    ["not while a deletion runs", [{ type: "start" }], false],
    ["again once a failed run settled", [{ type: "start" }, { type: "failed", error: "不行" }, { type: "settled" }], true],
  ] as const)("%s", (_, actions, ok) => {
    const s = after(...(actions as readonly DeleteAction[]));
    expect(mayDelete(s, planOf(s, impact), "海边")).toBe(ok);
  });

  it("may not start before the plan is read", () => {
    expect(mayDelete(initialDelete, planOf(initialDelete, undefined), "海边")).toBe(false);
  });

  it("keeps a failure's error until the next try, and the typed name across modes", () => {
    const failed = after({ type: "typed", text: "海边" }, { type: "start" }, { type: "failed", error: "计划已变" }, { type: "settled" });
    expect(failed).toEqual({ mode: "keep", typed: "海边", error: "计划已变", working: false });
    expect(reduceDelete(failed, { type: "mode", mode: "delete_exclusive" })).toMatchObject({ typed: "海边", error: "计划已变" });
    expect(reduceDelete(failed, { type: "start" })).toMatchObject({ error: null, working: true });
  });
});

describe("choosing members", () => {
  it("picks and unpicks one without touching the set it was given", () => {
    const a = new Set(["x"]);
    expect([...toggled(a, "y")].sort()).toEqual(["x", "y"]);
    expect([...toggled(a, "x")]).toEqual([]);
    expect([...a]).toEqual(["x"]);
  });
});

describe("a change of the project list", () => {
  const earlier: ListState = { ...initialList, notice: { text: "已创建 “海边”" } };
  it.each<[string, () => Promise<string | void>, ListState["notice"]]>([
    ["tells its text", async () => "已刷新 3 个素材", { text: "已刷新 3 个素材" }],
    ["without a text leaves the last notice", async () => undefined, { text: "已创建 “海边”" }],
    ["refused, tells the back end's reason", async () => Promise.reject(new Error("项目名称已存在")), { text: "项目名称已存在", error: true }],
  ])("%s, and reads the list again", async (_, work, notice) => {
    let state = earlier;
    const seen: boolean[] = [];
    let reread = 0;
    const dispatch = (a: ListAction) => {
      state = reduceList(state, a);
      seen.push(state.busy);
    };
    await runChange(dispatch, work, (e) => (e as Error).message, () => reread++);
    expect(seen).toEqual([true, false]);
    expect(state.notice).toEqual(notice);
    expect(reread).toBe(1);
  });
});
