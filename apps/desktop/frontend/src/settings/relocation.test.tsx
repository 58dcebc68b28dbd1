import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { FakeHost } from "../bridge/fake";
import { m } from "../messages";
import { cleanup, render, typeInto, until } from "../test/render";
import { FIRST_START_STEP_KEY, FirstStartGate } from "./FirstStart";
import { LocationPage } from "./pages/Location";
import { emptyTarget, relocationTarget, targetStep, type TargetAction } from "./relocation";
import { defaults } from "./testRecord";

afterEach(() => {
  cleanup();
  localStorage.removeItem(FIRST_START_STEP_KEY);
});

describe("the relocation target", () => {
  const cases: { name: string; typed: string; want: { path: string } | { error: string } }[] = [
    { name: "empty", typed: "  ", want: { error: "请填写新位置：素材库要搬到的文件夹路径为空" } },
    {
      name: "relative",
      typed: " relative/dir ",
      want: { error: "新位置必须是以 / 开头的完整路径：“relative/dir”是相对路径，无法确定它在哪个文件夹" },
    },
    { name: "home shorthand is relative too", typed: "~/素材", want: { error: "新位置必须是以 / 开头的完整路径：“~/素材”是相对路径，无法确定它在哪个文件夹" } },
    { name: "full path as typed", typed: "/data/素材库", want: { path: "/data/素材库" } },
    { name: "dots, doubled and trailing slashes resolved", typed: "/data//a/./b/../素材库/", want: { path: "/data/a/素材库" } },
    { name: "no climbing above the root", typed: "/../x", want: { path: "/x" } },
  ];
  for (const c of cases) it(c.name, () => expect(relocationTarget(c.typed)).toEqual(c.want));
});

describe("the typed target and its check", () => {
  const run = (actions: TargetAction[]) => actions.reduce(targetStep, emptyTarget);
  const cases: { name: string; actions: TargetAction[]; want: object }[] = [
    { name: "a full path awaits the yes", actions: [{ type: "typed", text: "/data/a/../b" }, { type: "ask" }], want: { confirming: "/data/b", error: undefined } },
    {
      name: "a refused text takes back an earlier check",
      actions: [{ type: "typed", text: "/data" }, { type: "ask" }, { type: "picked", path: "rel" }, { type: "ask" }],
      want: { text: "rel", confirming: null, error: m.prefs.location.relativeTarget("rel") },
    },
    { name: "typing again clears the refusal and the check", actions: [{ type: "ask" }, { type: "typed", text: "/x" }], want: { text: "/x", confirming: null, error: undefined } },
    { name: "a picked folder keeps the refusal until asked again", actions: [{ type: "ask" }, { type: "picked", path: "/x" }], want: { text: "/x", error: m.prefs.location.emptyTarget } },
    { name: "cancel keeps the text", actions: [{ type: "typed", text: "/x" }, { type: "ask" }, { type: "cancel" }], want: { text: "/x", confirming: null } },
  ];
  for (const c of cases) it(c.name, () => expect(run(c.actions)).toMatchObject(c.want));
});

function host() {
  return new FakeHost()
    .on("get_settings", () => defaults())
    .on("library_root", () => "/home/me/library")
    .on("migrate_library_root", () => null)
    .on("restart_app", () => null);
}

async function typeAndStart(box: HTMLElement, text: string) {
  const input = await until(() => box.querySelector<HTMLInputElement>("#reloc-target"), "the field");
  typeInto(input, text);
  act(() => box.querySelector<HTMLButtonElement>("[data-action=relocate]")!.click());
}

describe("the location page", () => {
  it("refuses a relative folder itself, asking nothing of the back end", async () => {
    const h = host();
    const box = render(<LocationPage />, { host: h });
    await typeAndStart(box, "relative/dir");
    const refusal = await until(() => box.querySelector("[data-target-error]"), "the refusal");
    expect(refusal.textContent).toBe("新位置必须是以 / 开头的完整路径：“relative/dir”是相对路径，无法确定它在哪个文件夹");
    expect(document.querySelector("[data-action=confirm-relocate]")).toBeNull();
    expect(h.callsOf("migrate_library_root")).toHaveLength(0);
  });

  it("shows the full path before the move and moves there once confirmed", async () => {
    const h = host();
    const box = render(<LocationPage />, { host: h });
    await typeAndStart(box, "/data/./新/../素材库/");
    const shown = await until(() => document.querySelector("[data-confirm-target]"), "the confirmation");
    expect(shown.textContent).toBe("把素材库迁移到「/data/素材库」？");
    expect(h.callsOf("migrate_library_root")).toHaveLength(0);
    act(() => document.querySelector<HTMLButtonElement>("[data-action=confirm-relocate]")!.click());
    // Moved, and the restart asked for: nothing is left to answer.
    await until(() => h.callsOf("restart_app").length > 0 && box.querySelector("[data-relocation=moved]"), "the move");
    expect(h.callsOf("migrate_library_root")[0].args).toEqual({ newRoot: "/data/素材库" });
  });
});

describe("after the move", () => {
  it("a restart asked for again that fails says why", async () => {
    const h = host().on("restart_app", () => {
      throw "无法重新启动：找不到程序文件";
    });
    const box = render(<LocationPage />, { host: h });
    await typeAndStart(box, "/data/素材库");
    act(() => document.querySelector<HTMLButtonElement>("[data-action=confirm-relocate]")!.click());
    const restart = await until(() => box.querySelector<HTMLButtonElement>("[data-relocation=moved] button"), "the move");
    act(() => restart.click());
    const why = await until(() => box.querySelector("[data-relocation=moved] [role=alert]"), "the failure");
    expect(why.textContent).toBe("无法重新启动：找不到程序文件");
  });
});

describe("the first-start guide's folder", () => {
  it("refuses a relative folder, then moves only after the full path was confirmed", async () => {
    localStorage.setItem(FIRST_START_STEP_KEY, "location");
    const h = host()
      .on("get_settings", () => ({ ...defaults(), samples_seeded: false }))
      .on("count_assets", () => 0);
    const box = render(<FirstStartGate />, { host: h });
    const input = await until(() => box.querySelector<HTMLInputElement>("[data-first-start=location] input"), "the step");
    typeInto(input, "relative/dir");
    act(() => box.querySelector<HTMLButtonElement>("[data-action=move-here]")!.click());
    expect((await until(() => box.querySelector("[data-target-error]"), "the refusal")).textContent).toBe(
      "新位置必须是以 / 开头的完整路径：“relative/dir”是相对路径，无法确定它在哪个文件夹",
    );
    expect(box.querySelector("[data-first-start=location]")).not.toBeNull();

    typeInto(input, "/srv//素材库/");
    act(() => box.querySelector<HTMLButtonElement>("[data-action=move-here]")!.click());
    expect((await until(() => box.querySelector("[data-confirm-target] p"), "the confirmation")).textContent).toBe(
      "把素材库迁移到「/srv/素材库」？",
    );
    expect(h.callsOf("migrate_library_root")).toHaveLength(0);
    act(() => box.querySelector<HTMLButtonElement>("[data-action=confirm-relocate]")!.click());
    await until(() => h.callsOf("restart_app").length > 0 && box.querySelector("[data-relocation=moved]"), "the move");
    expect(h.callsOf("migrate_library_root").map((c) => c.args)).toEqual([{ newRoot: "/srv/素材库" }]);
  });
});
