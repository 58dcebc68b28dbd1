import { describe, expect, it } from "vitest";
import { initialChoice, mayIndex, reduceChoice, type ChoiceAction, type ChoiceState } from "./outsideChoice";

const run = (actions: ChoiceAction[], from: ChoiceState = initialChoice) => actions.reduce(reduceChoice, from);
const seen = (s: ChoiceState) => ({ chosen: [...s.chosen], outcome: s.outcome, busy: s.busy, may: mayIndex(s) });
const done = { ids: ["X1"], failures: [{ name: "b.png", error: "不是图片" }] };

describe("the outside browser's choice", () => {
  it.each<[string, ChoiceAction[], ReturnType<typeof seen>]>([
    ["a file chosen twice is not chosen", [{ type: "toggle", path: "/p/a.png" }, { type: "toggle", path: "/p/b.png" }, { type: "toggle", path: "/p/a.png" }], { chosen: ["/p/b.png"], outcome: null, busy: false, may: true }],
    ["nothing may run while a run is under way", [{ type: "toggle", path: "/p/a.png" }, { type: "start" }], { chosen: ["/p/a.png"], outcome: null, busy: true, may: false }],
    ["a run's end clears the choice and tells its outcome", [{ type: "toggle", path: "/p/a.png" }, { type: "start" }, { type: "done", outcome: done }], { chosen: [], outcome: done, busy: false, may: false }],
    [
      "another folder clears the choice and the last outcome",
      [{ type: "toggle", path: "/p/a.png" }, { type: "start" }, { type: "done", outcome: done }, { type: "toggle", path: "/p/c.png" }, { type: "left" }],
      { chosen: [], outcome: null, busy: false, may: false },
    ],
    [
      "a failed folder dialog is told, the choice kept",
      [{ type: "toggle", path: "/p/a.png" }, { type: "failed", name: "选择文件夹", error: "对话框不可用" }],
      { chosen: ["/p/a.png"], outcome: { ids: [], failures: [{ name: "选择文件夹", error: "对话框不可用" }] }, busy: false, may: true },
    ],
  ])("%s", (_, actions, want) => expect(seen(run(actions))).toEqual(want));
});
