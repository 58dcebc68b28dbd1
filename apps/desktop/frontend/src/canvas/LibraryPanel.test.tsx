import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { FakeHost } from "../bridge/fake";
import { asset } from "../bridge/fakeLibrary";
import { cleanup, render, typeInto, until } from "../test/render";
import { LibraryPanel } from "./LibraryPanel";

afterEach(cleanup);

// A library of three pictures, the second of them the project's.
function library() {
  const host = new FakeHost();
  const all = [asset("sea"), asset("lighthouse"), asset("dune")];
  host.on("list_assets", (a) => (a.projectId ? [all[1]] : a.folderId === "f1" ? [all[2]] : all));
  host.on("search_assets", (a) => (a.projectId ? [] : all.filter((x) => x.name.includes(String(a.query)))));
  host.on("list_folders", () => [
    { id: "f1", name: "沙丘", parent_id: null, kind: "folder", smart_query: null },
    { id: "s1", name: "智能", parent_id: null, kind: "smart", smart_query: "{}" },
  ]);
  return host;
}

function draw(host: FakeHost) {
  const placed: string[][] = [];
  const box = render(<LibraryPanel projectId="p" onPlace={(ids) => placed.push(ids)} onClose={() => {}} />, { host });
  const tiles = () => [...box.querySelectorAll<HTMLElement>("[data-panel-asset]")].map((t) => t.dataset.panelAsset);
  return { box, placed, tiles };
}

describe("the canvas's library panel", () => {
  it("lists the project's own pictures first, each once", async () => {
    const { box, tiles } = draw(library());
    await until(() => tiles().length === 3, "the tiles");
    expect(tiles()).toEqual(["lighthouse", "sea", "dune"]);
    expect([...box.querySelectorAll(".section")].map((s) => s.textContent)).toEqual(["本项目", "素材库"]);
  });

  it("places a picture with Enter and by a double click", async () => {
    const { box, placed, tiles } = draw(library());
    await until(() => tiles().length === 3, "the tiles");
    const tile = (id: string) => box.querySelector<HTMLElement>(`[data-panel-asset="${id}"]`)!;
    act(() => void tile("sea").dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));
    act(() => void tile("dune").dispatchEvent(new MouseEvent("dblclick", { bubbles: true })));
    expect(placed).toEqual([["sea"], ["dune"]]);
  });

  it("searches, and shows one folder's pictures among the ordinary folders", async () => {
    const host = library();
    const { box, tiles } = draw(host);
    await until(() => tiles().length === 3, "the tiles");
    const options = [...box.querySelectorAll("select option")].map((o) => o.textContent);
    expect(options).toEqual(["全部素材", "沙丘"]);
    const select = box.querySelector("select")!;
    act(() => {
      select.value = "f1";
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    await until(() => tiles().join() === "dune", "the folder's pictures");
    const input = box.querySelector<HTMLInputElement>("input[type=search]")!;
    typeInto(input, "sea");
    await until(() => tiles().join() === "sea", "what the search found");
    expect(host.callsOf("search_assets").map((c) => c.args.projectId ?? null)).toEqual(["p", null]);
  });
});
