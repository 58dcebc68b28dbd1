import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import type { AssetRecord, PromptRecord } from "../bridge";
import { FakeHost } from "../bridge/fake";
import { asset } from "../bridge/fakeLibrary";
import { cleanup, render, typeInto, until } from "../test/render";
import { Inspector } from "./Inspector";
import { sharedPrompts } from "./promptLinks";

let box: HTMLDivElement;
afterEach(cleanup);

const prompt = (id: string, body: string, updated = 0): PromptRecord => ({ id, title: null, body, kind: "manual", source_model: null, created_at: updated, updated_at: updated });

// The commands an inspector reads, over a small store of prompts, links and analyses.
function backEnd() {
  const prompts = [prompt("p1", "海边的灯塔", 2), prompt("p2", "雨夜街道", 1)];
  const links: { assetId: string; promptId: string; role: string }[] = [];
  const analyses = new Map<string, { id: string; asset_id: string; kind: string; payload: string; provider: string | null; created_at: number | null }[]>();
  const host = new FakeHost()
    .on("list_asset_tags", () => [])
    .on("list_asset_collections", () => [])
    .on("list_tags", () => [])
    .on("list_analyses_by_asset", (a) => analyses.get(String(a.assetId)) ?? [])
    .on("delete_analysis", (a) => {
      for (const [k, v] of analyses) analyses.set(k, v.filter((r) => r.id !== a.id));
      return null;
    })
    .on("list_prompts", () => prompts.map((p) => ({ prompt: p, links: links.filter((l) => l.promptId === p.id).map((l) => ({ asset_id: l.assetId, role: l.role })) })))
    .on("list_prompts_by_asset", (a) =>
      links.filter((l) => l.assetId === a.assetId).map((l) => ({ role: l.role, prompt: prompts.find((p) => p.id === l.promptId)! })),
    )
    .on("link_prompt", (a) => {
      links.push({ assetId: String(a.assetId), promptId: String(a.promptId), role: String(a.role) });
      return null;
    })
    .on("unlink_prompt", (a) => {
      links.splice(0, links.length, ...links.filter((l) => !(l.assetId === a.assetId && l.promptId === a.promptId)));
      return null;
    });
  return { host, links, analyses };
}

function show(host: FakeHost, assets: AssetRecord[], errors: string[] = []) {
  box = render(<Inspector summary="" assets={assets} count={assets.length} onError={(t) => errors.push(t)} onMove={() => {}} onDelete={() => {}} />, { host });
}

const click = (selector: string) => act(() => box.querySelector<HTMLElement>(selector)!.click());

describe("the inspector's stored values", () => {
  it.each([
    ["a known source by its name", "imported", "导入"],
    ["a captured one", "extension", "浏览器扩展采集"],
    ["a source it has no name for as stored", "某插件", "某插件"],
    ["no inherited key taken for a name", "constructor", "constructor"],
  ])("shows %s, the stored word in its tooltip", async (_n, source, text) => {
    show(backEnd().host, [asset("a", { source })]);
    const dd = await until(() => box.querySelector<HTMLElement>("[data-source]"), "the source");
    expect([dd.textContent, dd.title]).toEqual([text, source]);
  });
});

describe("renaming in the inspector", () => {
  function typeName(value: string) {
    const input = box.querySelector<HTMLInputElement>("input.rename")!;
    act(() => input.focus());
    typeInto(input, value);
    act(() => input.blur());
    return input;
  }

  it.each([
    ["gives a new name without the spaces around it", "  海边灯塔 ", null, [{ id: "a", newName: "海边灯塔" }], "  海边灯塔 ", []],
    ["puts the name back for an empty one, asking nothing", "   ", null, [], "灯塔", []],
    ["asks nothing for the name it has, putting it back as it was", " 灯塔 ", null, [], "灯塔", []],
    ["puts the name back for one refused, with the back end's words", "海边", "名称不能包含 /", [{ id: "a", newName: "海边" }], "灯塔", ["名称不能包含 /"]],
  ])("%s", async (_, typed, refusal, calls, field, errors) => {
    const b = backEnd();
    b.host.on("rename_asset", () => {
      if (refusal) throw refusal;
      return null;
    });
    const told: string[] = [];
    show(b.host, [asset("a", { name: "灯塔" })], told);
    await until(() => box.querySelector("input.rename"), "the name field");
    const input = typeName(typed);
    await until(() => b.host.callsOf("rename_asset").length === calls.length || null, "the calls");
    if (refusal) await until(() => told.length > 0 || null, "the refusal");
    expect([b.host.callsOf("rename_asset").map((c) => c.args), input.value, told]).toEqual([calls, field, errors]);
  });
});

describe("analyses in the inspector", () => {
  it("deletes one only once the deletion is confirmed, and lists what is left", async () => {
    const b = backEnd();
    b.analyses.set("a", [
      { id: "c1", asset_id: "a", kind: "caption", payload: "{}", provider: "codex", created_at: 1 },
      { id: "m1", asset_id: "a", kind: "layer_workspace", payload: "{}", provider: null, created_at: 1 },
    ]);
    show(b.host, [asset("a")]);
    await until(() => box.querySelectorAll("[data-analysis]").length === 2, "two analyses");
    expect(box.querySelector("[data-analysis='m1'] span")!.textContent).toBe("图层工作区");
    const provider = box.querySelector<HTMLElement>("[data-analysis='c1'] span[title=codex]")!;
    expect(provider.textContent).toBe(" · Codex");

    click("[data-analysis='c1'] [data-action=delete-analysis]");
    expect(box.querySelector(".modal")!.textContent).toContain("反推描述");
    click(".modal button:not(.danger)");
    expect(b.host.callsOf("delete_analysis")).toEqual([]);

    click("[data-analysis='c1'] [data-action=delete-analysis]");
    click("[data-action=confirm-delete-analysis]");
    await until(() => box.querySelectorAll("[data-analysis]").length === 1, "one analysis left");
    expect(b.host.callsOf("delete_analysis").map((c) => c.args)).toEqual([{ id: "c1" }]);
    expect(box.querySelector("[data-analysis='m1']")).not.toBeNull();
  });
});

describe("prompt links from the inspector", () => {
  it("links a prompt to every selected asset with the chosen role, then unlinks it from them all", async () => {
    const b = backEnd();
    show(b.host, [asset("a"), asset("b")]);
    await until(() => box.querySelector("[data-selection-prompts]")?.textContent?.includes("都没有"), "no prompts yet");
    click("[data-action=link-prompt-here]");
    await until(() => box.querySelector("[data-prompt-picker][data-loaded] [data-choice='p2']"), "the choices");
    const role = box.querySelector<HTMLSelectElement>("[data-picker-role]")!;
    act(() => {
      role.value = "ref";
      role.dispatchEvent(new Event("change", { bubbles: true }));
    });
    click("[data-choice='p2']");
    click("[data-action=link-picked]");
    await until(() => box.querySelector("[data-shared-prompt='p2']"), "the linked prompt");
    expect(b.links).toEqual([
      { assetId: "a", promptId: "p2", role: "ref" },
      { assetId: "b", promptId: "p2", role: "ref" },
    ]);
    expect(box.querySelector("[data-prompt-picker]")).toBeNull();
    expect(box.querySelector("[data-shared-prompt='p2'] small")!.textContent).toBe("2 个中的 2 个已绑定");

    click("[data-shared-prompt='p2'] [data-action=unlink-shared]");
    await until(() => !box.querySelector("[data-shared-prompt]"), "nothing linked");
    expect(b.links).toEqual([]);
  });

  it("shows a single asset's link with its role named and unlinks it there", async () => {
    const b = backEnd();
    b.links.push({ assetId: "a", promptId: "p1", role: "desc" });
    show(b.host, [asset("a")]);
    const item = await until(() => box.querySelector("[data-history] [data-prompt='p1']"), "the link");
    expect(item.textContent).toContain("描述");
    click("[data-prompt='p1'] [data-action=unlink-prompt]");
    await until(() => !box.querySelector("[data-prompt='p1']"), "the link gone");
    expect(b.host.callsOf("unlink_prompt").map((c) => c.args)).toEqual([{ assetId: "a", promptId: "p1" }]);
  });

  it("shows the back end's words when a link fails, keeping the links made before it", async () => {
    const b = backEnd();
    b.host.on("link_prompt", (a) => {
      if (a.assetId === "b") throw "db: FOREIGN KEY constraint failed";
      b.links.push({ assetId: String(a.assetId), promptId: String(a.promptId), role: String(a.role) });
      return null;
    });
    const errors: string[] = [];
    show(b.host, [asset("a"), asset("b")], errors);
    click("[data-action=link-prompt-here]");
    await until(() => box.querySelector("[data-choice='p1']"), "the choices");
    click("[data-choice='p1']");
    click("[data-action=link-picked]");
    await until(() => errors.length === 1, "the failure");
    expect(errors).toEqual(["db: FOREIGN KEY constraint failed"]);
    await until(() => box.querySelector("[data-shared-prompt='p1'] small")?.textContent === "2 个中的 1 个已绑定", "the one link made");
  });
});

describe("the prompts a selection shares", () => {
  it("lists each prompt once with the selected assets that carry it, the most carried first", () => {
    const listing = [
      { prompt: prompt("x", "x", 5), links: [{ asset_id: "other", role: "main" }] },
      { prompt: prompt("one", "one", 9), links: [{ asset_id: "b", role: "main" }] },
      { prompt: prompt("both", "both", 1), links: [{ asset_id: "b", role: "main" }, { asset_id: "a", role: "ref" }, { asset_id: "a", role: "desc" }] },
    ];
    expect(sharedPrompts(listing, ["a", "b"]).map((s) => [s.prompt.id, s.assetIds])).toEqual([
      ["both", ["a", "b"]],
      ["one", ["b"]],
    ]);
  });
});

describe("a canvas picture's place in the library", () => {
  it("shows a picture kept to the canvas in the library, for the canvas's project", async () => {
    const b = backEnd();
    b.host.on("set_canvas_asset_library_visibility", () => null);
    box = render(<Inspector summary="" assets={[asset("a", { library_hidden: true })]} count={1} projectId="P" onError={() => {}} onMove={() => {}} onDelete={() => {}} />, { host: b.host });
    const field = await until(() => box.querySelector<HTMLElement>("[data-canvas-visibility]"), "the switch");
    expect(field.dataset.canvasVisibility).toBe("hidden");
    click("[data-action=show-in-library]");
    await until(
      () => b.host.callsOf("set_canvas_asset_library_visibility").length === 1 && !box.querySelector<HTMLButtonElement>("[data-action=show-in-library]")!.disabled,
      "the call answered",
    );
    expect(b.host.callsOf("set_canvas_asset_library_visibility")[0].args).toEqual({ projectId: "P", assetId: "a", visible: true });
    expect(b.host.callsOf("project_canvas_for_asset")).toEqual([]);
  });

  it.each([
    ["on a canvas, offers to hide it", { projectId: "Q", nodeId: "n", threadId: null }, "hide-from-library"],
    ["on no canvas, offers nothing", null, null],
  ])("asks where a library picture is placed: %s", async (_n, answer, action) => {
    const b = backEnd();
    b.host.on("project_canvas_for_asset", () => answer);
    show(b.host, [asset("a")]);
    await until(() => b.host.callsOf("project_canvas_for_asset").length === 1, "the question");
    const button = () => box.querySelector<HTMLElement>("[data-canvas-visibility] button");
    if (action) await until(button, "the switch");
    // The answer is in once its promise has settled and React drew it.
    else for (let i = 0; i < 3; i++) await act(async () => await Promise.resolve());
    expect(button()?.dataset.action ?? null).toBe(action);
  });
});
