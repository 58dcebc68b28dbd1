import { afterEach, describe, expect, it } from "vitest";
import { useHost, type AssetRecord } from "../bridge";
import { asset, FakeLibrary } from "../bridge/fakeLibrary";
import { PagedList, PrefixList, type AssetList } from "./lists";
import { decodePlace, encodePlace, loadPlace, PAGE, SEARCH_FIRST, type Place, type Sort, type View } from "./view";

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
    ["the generation groups", { view: { kind: "groups" }, search: "" }, "#/library?view=groups"],
    ["one asset's generation group", { view: { kind: "group", assetId: "01J" }, search: "" }, "#/library?view=group%3A01J"],
    ["a project's canvas whose id has a colon", { view: { kind: "canvas", projectId: "onboarding:v2" }, search: "" }, ""],
    ["the assets with captions or annotations", { view: { kind: "annotated" }, search: "" }, "#/library?view=annotated"],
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

  it("pages the whole library from its count, the first page asked with it", async () => {
    const l = lib();
    const list = await loadPlace({ view: { kind: "all" }, search: "" }, "newest");
    expect(list).toBeInstanceOf(PagedList);
    expect(list.length).toBe(3);
    expect(list.at(2)?.id).toBeDefined();
    await list.ensure(0, 3);
    expect(l.host.callsOf("list_assets").map((c) => c.args)).toEqual([{ offset: 0, limit: 500 }]);
  });

  it("searches the whole library whatever the view", async () => {
    const l = lib();
    const list = await loadPlace({ view: { kind: "folder", id: "F" }, search: "猫" }, "newest");
    expect([list.at(0)?.id, list.at(1)?.id, list.length]).toEqual(["a", "c", 2]);
    expect(l.host.callsOf("search_assets").map((c) => c.args)).toEqual([{ query: "猫", limit: SEARCH_FIRST }]);
  });

  // The listing as the back end answers it: whole (newest first), hidden
  // ones too; in pages of the order asked with the count, without them.
  const prompted = (l: FakeLibrary, items: AssetRecord[]) =>
    l.host.on("list_prompted_assets", (a) => {
      const rows = items.map((x) => ({ ...x, caption: null, sections: null, dimensions: null, parse_status: null }));
      if (a.offset === undefined && a.limit === undefined && a.sort === undefined) return rows;
      const shown = rows.filter((x) => !x.library_hidden);
      if (a.sort === "oldest") shown.reverse();
      else if (a.sort === "name") shown.sort((x, y) => x.name.localeCompare(y.name, "zh-CN", { numeric: true }));
      const offset = Number(a.offset ?? 0);
      return { assets: shown.slice(offset, Number(a.limit ?? -1) < 0 ? undefined : offset + Number(a.limit)), count: shown.length };
    });
  const idsOf = (list: AssetList) => Array.from({ length: list.length }, (_, i) => list.at(i)?.id);

  it("lists the captioned and annotated assets the grid shows, in the order chosen", async () => {
    const l = lib();
    prompted(l, [asset("n", { name: "乙" }), asset("h", { name: "丙", library_hidden: true }), asset("o", { name: "甲" })]);
    const ids = async (sort: Sort) => {
      const list = await loadPlace({ view: { kind: "annotated" }, search: "" }, sort);
      await list.ensure(0, list.length);
      return idsOf(list);
    };
    expect(await ids("newest")).toEqual(["n", "o"]);
    expect(await ids("oldest")).toEqual(["o", "n"]);
    expect(await ids("name")).toEqual(["o", "n"]);
    expect(l.host.callsOf("list_prompted_assets").map((c) => c.args)).toEqual(
      (["newest", "oldest", "name"] as const).map((sort) => ({ offset: 0, limit: PAGE, sort })),
    );
  });

  it.each<[string, Sort, number, string[]]>([
    ["the newest page first, its count with it", "newest", 0, ["p0000", "p0001"]],
    ["a middle page newest first", "newest", PAGE + 3, [`p${String(PAGE + 3).padStart(4, "0")}`]],
    ["the oldest first from the listing's end", "oldest", 0, ["p1199", "p1198"]],
    ["the oldest first, the short page at the far end", "oldest", 1199, ["p0000"]],
  ])("pages the captioned assets: %s", async (_n, sort, at, want) => {
    const l = lib();
    prompted(l, Array.from({ length: 1200 }, (_, i) => asset(`p${String(i).padStart(4, "0")}`)));
    const list = await loadPlace({ view: { kind: "annotated" }, search: "" }, sort);
    expect(list).toBeInstanceOf(PagedList);
    expect(list.length).toBe(1200);
    await list.ensure(at, at + want.length);
    expect(idsOf(list).slice(at, at + want.length)).toEqual(want);
    // Only the pages asked for travel, each in the order chosen; none begins past the end.
    const asked = l.host.callsOf("list_prompted_assets").map((c) => c.args);
    expect(asked.every((a) => Number(a.limit) <= PAGE && Number(a.offset) < 1200 && a.sort === sort)).toBe(true);
    expect(asked.length).toBeLessThanOrEqual(3);
  });

  it("pages a canvas's pictures in the order chosen, the count with the first page, a page of records at a time", async () => {
    const l = lib();
    const cards = Array.from({ length: 1100 }, (_, i) => asset(`c${String(i).padStart(4, "0")}`, { name: `n${1099 - i}` }));
    l.host.on("list_canvas_assets", (a) => {
      expect(a.projectId).toBe("P");
      const order = a.sort === "oldest" ? [...cards].reverse() : a.sort === "name" ? [...cards].sort((x, y) => x.name.localeCompare(y.name)) : cards;
      const offset = Number(a.offset);
      return { assets: order.slice(offset, offset + Number(a.limit)), count: order.length };
    });
    const newest = await loadPlace({ view: { kind: "canvas", projectId: "P" }, search: "" }, "newest");
    expect(newest.length).toBe(1100);
    await newest.ensure(1000, 1010);
    expect(idsOf(newest).slice(1000, 1002)).toEqual(["c1000", "c1001"]);
    expect(l.host.callsOf("list_canvas_assets").map((c) => [c.args.offset, c.args.limit, c.args.sort])).toEqual([[0, PAGE, "newest"], [1000, PAGE, "newest"]]);
    const oldest = await loadPlace({ view: { kind: "canvas", projectId: "P" }, search: "" }, "oldest");
    expect(idsOf(oldest).slice(0, 2)).toEqual(["c1099", "c1098"]);
    const byName = await loadPlace({ view: { kind: "canvas", projectId: "P" }, search: "" }, "name");
    expect(byName.at(0)?.name).toBe("n0");
    // A selection's ids come from the pages.
    expect(await newest.idsOf(10, 12)).toEqual(["c0010", "c0011", "c0012"]);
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

describe("a searched view", () => {
  // 400 hits among 800 assets, newest first.
  const lib = () => {
    const l = new FakeLibrary(Array.from({ length: 800 }, (_, i) => asset(`a${i}`, { name: i % 2 === 0 ? `海边 ${i}` : `城市 ${i}` })));
    useHost(l.host);
    return l;
  };
  const limits = (l: FakeLibrary) => l.host.callsOf("search_assets").map((c) => c.args.limit);

  it("asks for the first hits only, then longer stretches as the grid gets near their end", async () => {
    const l = lib();
    const list = (await loadPlace({ view: { kind: "all" }, search: "海边" }, "newest")) as PrefixList;
    expect([list.length, list.complete]).toEqual([SEARCH_FIRST, false]);
    // Rows in sight well before the end of what is there: nothing more is asked.
    await list.ensure(0, 40);
    expect(limits(l)).toEqual([SEARCH_FIRST]);
    // Near the end: a prefix at least twice as long, all of whose records are the first ones again.
    await list.ensure(60, SEARCH_FIRST - 20);
    expect(limits(l)).toEqual([SEARCH_FIRST, SEARCH_FIRST * 2]);
    expect(list.at(SEARCH_FIRST)?.id).toBe(`a${SEARCH_FIRST * 2}`);
    await list.ensure(200, 240);
    // An answer shorter than asked: every hit is known, and nothing is asked again.
    expect([list.length, list.complete]).toEqual([400, true]);
    await list.ensure(380, 400);
    expect(limits(l)).toEqual([SEARCH_FIRST, SEARCH_FIRST * 2, SEARCH_FIRST * 4]);
    expect(l.host.callsOf("list_library_view")).toEqual([]);
  });

  it("near the end twice at once asks once", async () => {
    const l = lib();
    const list = await loadPlace({ view: { kind: "all" }, search: "海边" }, "newest");
    await Promise.all([list.ensure(100, 120), list.ensure(110, 120)]);
    expect(limits(l)).toEqual([SEARCH_FIRST, SEARCH_FIRST * 2]);
  });

  it("selecting every hit asks the whole answer once", async () => {
    const l = lib();
    const list = await loadPlace({ view: { kind: "all" }, search: "海边" }, "newest");
    const ids = await list.allIds();
    expect(ids.length).toBe(400);
    expect(ids[399]).toBe("a798");
    expect(await list.allIds()).toEqual(ids);
    expect(l.host.callsOf("list_library_view").map((c) => c.args)).toEqual([{ filter: { search: "海边" } }]);
  });

  it("keeps the hits it has when a longer stretch fails, and asks again later", async () => {
    const l = lib();
    const list = await loadPlace({ view: { kind: "all" }, search: "海边" }, "newest");
    l.host.on("search_assets", () => {
      throw "数据库正忙";
    });
    await list.ensure(100, 120);
    expect(list.length).toBe(SEARCH_FIRST);
    expect(String((list as PrefixList).error)).toContain("数据库正忙");
    await list.ensure(100, 120);
    expect(limits(l)).toEqual([SEARCH_FIRST, SEARCH_FIRST * 2, SEARCH_FIRST * 2]);
  });

  it.each([
    ["by name", "name" as const, "a0"],
    ["oldest first", "oldest" as const, "a798"],
  ])("another order (%s) pages the hits from the count of the first answer", async (_n, sort, first) => {
    const l = lib();
    const list = await loadPlace({ view: { kind: "all" }, search: "海边" }, sort);
    expect([list.length, list.at(0)?.id]).toEqual([400, first]);
    expect(l.host.callsOf("search_assets")).toEqual([]);
    expect(list).toBeInstanceOf(PagedList);
    expect(l.host.callsOf("list_library_view").map((c) => c.args)).toEqual([{ filter: { search: "海边" }, sort, offset: 0, limit: PAGE }]);
  });
});

describe("a filtered view", () => {
  // 3000 assets, newest first; every third (1000, two pages) in folder F, collection C, colour red and tag t.
  const lib = () => {
    const l = new FakeLibrary(Array.from({ length: 3000 }, (_, i) => asset(`a${i}`, { name: `图 ${3000 - i}`, folder_id: i % 3 === 0 ? "F" : null })));
    const thirds = new Set(l.assets.filter((_, i) => i % 3 === 0).map((a) => a.id));
    l.tags.set("t", thirds);
    l.members.set("C", thirds);
    l.buckets.set("red", thirds);
    useHost(l.host);
    return l;
  };
  const views: [string, View, Record<string, string>][] = [
    ["a folder", { kind: "folder", id: "F" }, { folderId: "F" }],
    ["a smart folder", { kind: "smart", id: "F" }, { folderId: "F" }],
    ["a collection", { kind: "collection", id: "C" }, { collectionId: "C" }],
    ["a colour", { kind: "color", key: "red" }, { color: "red" }],
    ["one tag", { kind: "tags", names: ["t"] }, { smart: "tag:t" }],
  ];
  const cases = views.flatMap(([name, view, filter]) => (["newest", "oldest", "name"] as Sort[]).map((sort) => [`${name} by ${sort}`, view, filter, sort] as const));

  it.each(cases)("%s comes in pages, its count with the first", async (_n, view, filter, sort) => {
    const l = lib();
    const list = await loadPlace({ view, search: "" }, sort);
    expect(list).toBeInstanceOf(PagedList);
    expect(list.length).toBe(1000);
    expect(l.host.calls.map((c) => c.cmd)).toEqual(["list_library_view"]);
    expect(l.host.callsOf("list_library_view")[0].args).toEqual({ filter, sort, offset: 0, limit: PAGE });
    // The first page came with the count: the rows in sight need nothing more.
    await list.ensure(0, 100);
    expect(l.host.calls.length).toBe(1);
    expect(list.at(0)?.id).toBe(sort === "newest" ? "a0" : "a2997");
  });

  it("stops waiting once its place is left, for the first page and for later ones", async () => {
    const l = lib();
    const shown = new AbortController();
    const list = (await loadPlace({ view: { kind: "folder", id: "F" }, search: "" }, "newest", shown.signal)) as PagedList;
    // The back end is slow from now on; the user moves on.
    l.host.on("list_library_view", () => new Promise(() => {}));
    const later = list.ensure(600, 700);
    const next = new AbortController();
    const first = loadPlace({ view: { kind: "collection", id: "C" }, search: "" }, "newest", next.signal);
    shown.abort();
    next.abort();
    await later;
    expect(list.error).toMatchObject({ name: "AbortError" });
    await expect(first).rejects.toMatchObject({ name: "AbortError" });
  });

  it("selects a range and every asset by ids alone, not by the pages between", async () => {
    const l = lib();
    const list = await loadPlace({ view: { kind: "folder", id: "F" }, search: "" }, "newest");
    const range = await list.idsOf(10, 990);
    expect([range.length, range[0], range[980]]).toEqual([981, "a30", "a2970"]);
    const all = await list.allIds();
    expect([all.length, all[999]]).toEqual([1000, "a2997"]);
    expect(l.host.callsOf("list_library_view").slice(1).map((c) => c.args)).toEqual([
      { filter: { folderId: "F" }, sort: "newest", offset: 10, limit: 981, idsOnly: true },
      { filter: { folderId: "F" }, sort: "newest", offset: 0, limit: -1, idsOnly: true },
    ]);
    // Within the page that is there, no call at all.
    expect(list.idsOf(0, 3)).toEqual(["a0", "a3", "a6", "a9"]);
  });
});
