import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { useHost, type PresetRecord } from "../bridge";
import { FakeHost } from "../bridge/fake";
import { asset } from "../bridge/fakeLibrary";
import { cleanup, render, unmount, typeInto, until } from "../test/render";
import { builtinSamples, sampleNumber } from "./data";
import { Presets } from "./Presets";

afterEach(() => cleanup());

describe("recognising a built-in sample by its file", () => {
  it.each([
    ["the first sample", "/home/u/Documents/preset-01.webp", 1],
    ["the last sample", "/x/preset-14.png", 14],
    ["a sample saved in another format: only the stem counts", "/x/preset-03.png", 3],
    ["a Windows path", "C:\\pack\\preset-12.png", 12],
    ["a number past the table", "/x/preset-15.png", null],
    ["number zero", "/x/preset-00.png", null],
    ["one digit", "/x/preset-3.webp", null],
    ["another case", "/x/Preset-03.webp", null],
    ["a second extension", "/x/preset-03.tar.webp", null],
    ["a name that is all extension", "/x/.preset-03", null],
    ["no origin", null, null],
  ])("%s", (_, path, n) => {
    expect(sampleNumber(path)).toBe(n);
  });

  it("finds the samples on every page of the library, in sample order", async () => {
    const lib = [
      ...Array.from({ length: 600 }, (_, i) => asset(`x${i}`, { origin_path: `/p/photo-${i}.png` })),
      asset("s14", { origin_path: "/d/preset-14.png", name: "罂粟夜宴" }),
      asset("s2", { origin_path: "/d/preset-02.webp" }),
    ];
    const h = new FakeHost().on("list_assets", (a) => lib.slice(Number(a.offset), Number(a.offset) + Number(a.limit)));
    useHost(h);
    expect((await builtinSamples()).map((s) => [s.number, s.asset.id])).toEqual([
      [2, "s2"],
      [14, "s14"],
    ]);
  });

  it("stops reading the library once every sample was met", async () => {
    const samples = Array.from({ length: 14 }, (_, i) => asset(`s${i + 1}`, { origin_path: `/d/preset-${String(i + 1).padStart(2, "0")}.png` }));
    const lib = [...samples, ...Array.from({ length: 5000 }, (_, i) => asset(`x${i}`))];
    const h = new FakeHost().on("list_assets", (a) => lib.slice(Number(a.offset), Number(a.offset) + Number(a.limit)));
    useHost(h);
    expect(await builtinSamples()).toHaveLength(14);
    expect(h.callsOf("list_assets")).toHaveLength(1);
  });
});

describe("the presets screen", () => {
  const preset = (id: string, name: string, body = ""): PresetRecord => ({ id, name, body, created_at: 1, updated_at: 1 });

  function start(stored: PresetRecord[]) {
    const h = new FakeHost()
      .on("list_presets", () => [...stored])
      .on("list_assets", () => [asset("s12", { origin_path: "/d/preset-12.png", name: "月下荔影" })])
      .on("update_preset", () => null);
    const box = render(<Presets />, { host: h });
    return { h, box };
  }
  const names = (box: HTMLElement) => [...box.querySelectorAll("[data-preset-row] strong")].map((e) => e.textContent);

  it("reads the list again when the back end says presets changed, and only then", async () => {
    const stored = [preset("p1", "Banner")];
    const { h, box } = start(stored);
    await until(() => names(box).length === 1, "the first list");
    stored.push(preset("p2", "海报"));
    await act(async () => {});
    expect(names(box)).toEqual(["Banner"]);
    act(() => h.emit("presets://changed"));
    await until(() => names(box).length === 2, "the changed list");
    expect(names(box)).toEqual(["Banner", "海报"]);
  });

  it("shows a built-in sample apart from the user's presets, with nothing to edit", async () => {
    const { box } = start([preset("p1", "Banner")]);
    const row = await until(() => box.querySelector<HTMLButtonElement>('[data-builtin-sample="12"]'), "the sample");
    expect(row.textContent).toContain("月下荔影");
    act(() => row.click());
    const detail = await until(() => box.querySelector("[data-sample-detail]"), "the sample's page");
    expect(detail.querySelectorAll("input, textarea, [data-action=delete-preset]")).toHaveLength(0);
  });

  it("saves an edit with the preset's id, and keeps saving off until something changed", async () => {
    const { h, box } = start([preset("p1", "Banner", "正文")]);
    const row = await until(() => box.querySelector<HTMLButtonElement>('[data-preset-row="p1"]'), "the list");
    act(() => row.click());
    const save = await until(() => box.querySelector<HTMLButtonElement>("[data-preset-detail] [data-action=save-preset]"), "the editor");
    expect(save.disabled).toBe(true);
    const body = box.querySelector<HTMLTextAreaElement>("[data-preset-detail] textarea")!;
    typeInto(body, "新正文");
    expect(save.disabled).toBe(false);
    act(() => save.click());
    await until(() => h.callsOf("update_preset").length === 1, "the update");
    expect(h.callsOf("update_preset")[0].args).toEqual({ id: "p1", name: "Banner", body: "新正文" });
  });
});

describe("a preset being written or edited", () => {
  beforeEach(() => localStorage.clear());
  const stored = (): PresetRecord[] => [
    { id: "p1", name: "Banner", body: "横幅", created_at: 1, updated_at: 1 },
    { id: "p2", name: "海报", body: "竖版", created_at: 1, updated_at: 1 },
  ];

  // `refuse` makes every save fail with the back end's text.
  function start(refuse = false) {
    const list = stored();
    const h = new FakeHost()
      .on("library_root", () => "/home/me/素材库")
      .on("list_presets", () => list)
      .on("list_assets", () => [])
      .on("create_preset", () => (refuse ? Promise.reject("名称已存在") : "p3"))
      .on("update_preset", (a) => {
        if (refuse) throw "名称已存在";
        Object.assign(list.find((p) => p.id === a.id)!, { name: a.name, body: a.body, updated_at: 2 });
        return null;
      })
      .on("delete_preset", (a) => {
        list.splice(list.findIndex((p) => p.id === a.id), 1);
        return null;
      });
    const box = render(<Presets />, { host: h });
    return { h, box };
  }
  const body = (scope: string) => document.querySelector<HTMLTextAreaElement>(`${scope} [data-field=body]`)!;
  const typeBody = (scope: string, value: string) => typeInto(body(scope), value);
  async function edit(id: string) {
    act(() => document.querySelector<HTMLButtonElement>(`[data-preset-row=${id}]`)!.click());
    return (await until(() => document.querySelector(`[data-preset-detail=${id}] [data-field=body]`), "the editor")) as HTMLTextAreaElement;
  }
  const drafts = () => Object.keys(localStorage).filter((k) => k.startsWith("lumenarch.draft."));

  it("gives an edit back to the same preset only, and keeps it through a refused save", async () => {
    start(true);
    await until(() => document.querySelector("[data-preset-row=p1]"), "the list");
    await edit("p1");
    typeBody("[data-preset-detail]", "横幅，暖色");
    act(() => document.querySelector<HTMLButtonElement>("[data-preset-detail] [data-action=save-preset]")!.click());
    await until(() => document.querySelector(".presets-notice.error"), "the refusal");
    expect(body("[data-preset-detail]").value).toBe("横幅，暖色");
    unmount();

    const { h } = start();
    await until(() => document.querySelector("[data-preset-row=p1]"), "the list");
    expect((await edit("p2")).value).toBe("竖版");
    expect(document.querySelector("[data-draft-restored]")).toBeNull();
    expect((await edit("p1")).value).toBe("横幅，暖色");
    expect(document.querySelector("[data-preset-detail] [data-draft-restored]")).not.toBeNull();
    act(() => document.querySelector<HTMLButtonElement>("[data-preset-detail] [data-action=save-preset]")!.click());
    await until(() => h.callsOf("update_preset").length === 1, "the update");
    await act(async () => {});
    expect(drafts()).toEqual([]);
  });

  it("drops a new preset's text on a confirmed cancel, and keeps it when the dialog is only closed", async () => {
    start();
    await until(() => document.querySelector("[data-preset-row=p1]"), "the list");
    const open = async () => {
      act(() => document.querySelector<HTMLButtonElement>("[data-action=create-preset]")!.click());
      return (await until(() => document.querySelector<HTMLTextAreaElement>(".modal [data-field=body]"), "the dialog")).value;
    };
    await open();
    typeBody(".modal", "方形头像");
    act(() => window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
    expect(await open()).toBe("方形头像");
    act(() => document.querySelector<HTMLButtonElement>(".modal [data-action=cancel-preset]")!.click());
    act(() => document.querySelector<HTMLButtonElement>(".modal [data-action=confirm-leave]")!.click());
    expect(document.querySelector(".modal")).toBeNull();
    expect(await open()).toBe("");
    expect(drafts()).toEqual([]);
  });

  it("drops an unsaved edit with the preset it belonged to, and keeps it when the deletion is called off", async () => {
    const { h } = start();
    await until(() => document.querySelector("[data-preset-row=p1]"), "the list");
    await edit("p1");
    typeBody("[data-preset-detail]", "横幅，暖色");
    await until(() => drafts().length === 1 || null, "the draft kept");
    const press = (action: string) => act(() => document.querySelector<HTMLButtonElement>(`[data-action=${action}]`)!.click());
    press("delete-preset");
    act(() => document.querySelector<HTMLButtonElement>(".modal .actions button:not(.danger)")!.click());
    expect(document.querySelector(".modal")).toBeNull();
    expect(drafts()).toHaveLength(1);
    press("delete-preset");
    press("confirm-delete");
    await until(() => !document.querySelector("[data-preset-row=p1]"), "the list without the preset");
    expect(h.callsOf("delete_preset").map((c) => c.args)).toEqual([{ id: "p1" }]);
    expect(document.querySelector(".modal, [data-preset-detail]")).toBeNull();
    expect(drafts()).toEqual([]);
  });
});
