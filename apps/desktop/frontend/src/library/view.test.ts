import { afterEach, describe, expect, it } from "vitest";
import { useHost } from "../bridge";
import { asset, FakeLibrary } from "../bridge/fakeLibrary";
import { PagedList } from "./lists";
import { decodePlace, encodePlace, loadPlace, type Place } from "./view";

afterEach(() => useHost(null));

describe("the place in the address", () => {
  it.each<[string, Place, string]>([
    ["the whole library", { view: { kind: "all" }, search: "" }, "#/library"],
    ["a folder and a search", { view: { kind: "folder", id: "01HX" }, search: "猫 -狗" }, "#/library?view=folder%3A01HX&q=%E7%8C%AB+-%E7%8B%97"],
    ["tags with a comma in one", { view: { kind: "tags", names: ["a,b", "风景"] }, search: "" }, ""],
    ["a colour", { view: { kind: "color", key: "blue" }, search: "" }, "#/library?view=color%3Ablue"],
    ["a smart folder", { view: { kind: "smart", id: "S1" }, search: "" }, "#/library?view=smart%3AS1"],
    ["an outside folder with a colon and a space", { view: { kind: "external", path: "/mnt/d:照片/a b" }, search: "" }, ""],
    ["the home folder outside", { view: { kind: "external", path: null }, search: "" }, "#/library?view=external%3A"],
  ])("%s", (_n, place, hash) => {
    const text = encodePlace(place);
    if (hash) expect(text).toBe(hash);
    expect(decodePlace(text)).toEqual(place);
  });

  it.each([
    ["no query at all", "#/library"],
    ["an unknown view", "#/library?view=planet:9"],
    ["a folder without id", "#/library?view=folder:"],
  ])("falls back to the whole library: %s", (_n, hash) => {
    expect(decodePlace(hash).view).toEqual({ kind: "all" });
  });
});

describe("loadPlace", () => {
  const lib = () => {
    const l = new FakeLibrary([asset("a", { name: "猫 1" }), asset("b", { name: "狗" }), asset("c", { name: "猫 2", folder_id: "F" })]);
    useHost(l.host);
    return l;
  };

  it("pages the whole library from its count", async () => {
    const l = lib();
    const list = await loadPlace({ view: { kind: "all" }, search: "" }, "newest");
    expect(list).toBeInstanceOf(PagedList);
    expect(list.length).toBe(3);
    await list.ensure(0, 3);
    expect(l.host.callsOf("list_assets")[0].args).toEqual({ offset: 0, limit: 500 });
  });

  it("searches the whole library whatever the view", async () => {
    const l = lib();
    const list = await loadPlace({ view: { kind: "folder", id: "F" }, search: "猫" }, "newest");
    expect(await list.allIds()).toEqual(["a", "c"]);
    expect(l.host.callsOf("list_library_view")[0].args).toEqual({ filter: { search: "猫" } });
  });

  it("asks nothing for a search of excluded words only", async () => {
    const l = lib();
    const list = await loadPlace({ view: { kind: "all" }, search: "-猫" }, "newest");
    expect(list.length).toBe(0);
    expect(l.host.calls).toEqual([]);
  });

  it("lists the assets carrying every tag chosen", async () => {
    const l = lib();
    l.tags.set("x", new Set(["a", "b"]));
    l.tags.set("y", new Set(["b", "c"]));
    const list = await loadPlace({ view: { kind: "tags", names: ["x", "y"] }, search: "" }, "newest");
    expect(await list.allIds()).toEqual(["b"]);
  });

  it("sorts by name in the reader's order, numbers by value", async () => {
    useHost(new FakeLibrary([asset("1", { name: "图 10" }), asset("2", { name: "图 9" }), asset("3", { name: "图 1" })]).host);
    const list = await loadPlace({ view: { kind: "all" }, search: "" }, "name");
    expect(await list.allIds()).toEqual(["3", "2", "1"]);
  });
});
