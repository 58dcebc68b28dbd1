import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { FakeHost } from "../bridge/fake";
import { asset } from "../bridge/fakeLibrary";
import { cleanup, render, until } from "../test/render";
import { PresetPick } from "./PresetPick";

afterEach(() => cleanup());

describe("PresetPick", () => {
  it("hands over a preset's text or a sample's prompt, and follows the presets as they change", async () => {
    let presets = [{ id: "p1", name: "海报", body: "竖版海报，柔光", created_at: 1, updated_at: 1 }];
    const h = new FakeHost()
      .on("list_presets", () => presets)
      .on("list_assets", () => [asset("s12", { origin_path: "/d/preset-12.png", name: "月下荔影" }), asset("x")])
      .on("list_analyses_by_asset", (a) =>
        a.assetId === "s12" ? [{ id: "g", asset_id: "s12", kind: "generation_meta", payload: JSON.stringify({ prompt: "月夜庭院中的荔枝" }), provider: "c", created_at: 1 }] : [],
      );
    const applied: string[] = [];
    const box = render(<PresetPick onApply={(t) => applied.push(t)} />, { host: h });
    const open = () => act(() => box.querySelector<HTMLButtonElement>("[data-action=pick-preset]")!.click());

    await open();
    const own = await until(() => box.querySelector<HTMLButtonElement>("[data-apply-preset=p1]"), "the own preset");
    await act(() => own.click());
    expect(applied).toEqual(["竖版海报，柔光"]);
    expect(box.querySelector("[data-preset-menu]")).toBeNull();

    await open();
    const sample = await until(() => box.querySelector<HTMLButtonElement>("[data-apply-sample='12']"), "the sample");
    await act(() => sample.click());
    await until(() => applied.length === 2, "the sample applied");
    expect(applied[1]).toBe("月夜庭院中的荔枝");

    await open();
    await until(() => box.querySelector("[data-apply-preset=p1]"), "the menu again");
    presets = [...presets, { id: "p2", name: "头像", body: "方形", created_at: 2, updated_at: 2 }];
    await act(async () => h.emit("presets://changed"));
    await until(() => box.querySelector("[data-apply-preset=p2]"), "the preset made elsewhere");
  });
});
