import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { asset, FakeLibrary } from "../bridge/fakeLibrary";
import { cleanup, render, unmount, until } from "../test/render";
import { DRAG_TYPE } from "./Grid";
import * as G from "./grid";
import { Library } from "./Library";
import { decodePlace } from "./view";

let box: HTMLDivElement;

beforeEach(() => {
  // The page lays out a window of 1000 x 700 px.
  vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(1000);
  vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(700);
  localStorage.clear();
  history.replaceState(null, "", "/index.html");
});

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

function start(lib: FakeLibrary) {
  box = render(<Library />, { host: lib.host });
}

const tiles = () => [...box.querySelectorAll<HTMLElement>(".tile[data-id]")].map((t) => t.dataset.id);

function type(input: HTMLInputElement, value: string) {
  const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  act(() => {
    set.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

describe("the library screen", () => {
  it("shows the library, narrows as a search is typed and keeps the search in the address", async () => {
    start(new FakeLibrary([asset("a", { name: "海边" }), asset("b", { name: "城市" }), asset("c", { name: "海岛" })]));
    await until(() => tiles().length === 3, "three tiles");
    type(box.querySelector<HTMLInputElement>("input.search")!, "海");
    await until(() => tiles().length === 2, "two hits");
    expect(tiles()).toEqual(["a", "c"]);
    expect(decodeURIComponent(location.hash)).toBe("#/library?q=海");
  });

  it("lists each key at once and drops an earlier key's answer that comes after the last one's", async () => {
    const lib = new FakeLibrary([asset("a", { name: "harbour" }), asset("b", { name: "city" }), asset("c", { name: "harbor" })]);
    const search = lib.host.callsOf.bind(lib.host, "search_assets");
    // The answer for the first key is held back until the test lets it go.
    let release = () => {};
    const answer = (query: string, limit: number) => lib.assets.filter((x) => x.name.includes(query)).slice(0, limit);
    lib.host.on("search_assets", (a) =>
      a.query === "harb" ? new Promise((r) => (release = () => r(answer("harb", Number(a.limit))))) : answer(String(a.query), Number(a.limit)),
    );
    start(lib);
    await until(() => tiles().length === 3, "three tiles");
    const input = box.querySelector<HTMLInputElement>("input.search")!;
    type(input, "harb");
    // Asked with the key, not after a pause.
    expect(search().map((c) => c.args.query)).toEqual(["harb"]);
    type(input, "harbou");
    expect(search().map((c) => c.args.query)).toEqual(["harb", "harbou"]);
    await until(() => tiles().join() === "a", "the last key's hits while the first key's answer is still out");
    // The held answer reaches the page in promise steps only, all of them run before a timer's turn.
    act(() => release());
    await act(async () => new Promise((r) => setTimeout(r, 0)));
    expect(tiles()).toEqual(["a"]);
    expect(box.querySelector("[data-status]")!.textContent).toBe("1 个素材");
    expect(decodeURIComponent(location.hash)).toBe("#/library?q=harbou");
  });

  it("asks for a word too short for the library's index only when the typing stops at it", async () => {
    const lib = new FakeLibrary([asset("a", { name: "harbour" }), asset("b", { name: "海边" })]);
    start(lib);
    await until(() => tiles().length === 2, "two tiles");
    const input = box.querySelector<HTMLInputElement>("input.search")!;
    for (const text of ["h", "ha", "har"]) type(input, text);
    expect(lib.host.callsOf("search_assets").map((c) => c.args.query)).toEqual(["har"]);
    await until(() => tiles().join() === "a", "the hits of the word");
    type(input, "海边");
    await until(() => tiles().join() === "b", "the hits of the short word it stopped at");
    expect(lib.host.callsOf("search_assets").map((c) => c.args.query)).toEqual(["har", "海边"]);
  });

  it("in another order than the newest, asks the first page only for the word the typing stops at", async () => {
    localStorage.setItem("lumenarch.window.main", JSON.stringify({ sort: "name" }));
    const lib = new FakeLibrary([asset("a", { name: "海边 2" }), asset("b", { name: "城市" }), asset("c", { name: "海边 1" })]);
    start(lib);
    await until(() => tiles().length === 3, "three tiles");
    const input = box.querySelector<HTMLInputElement>("input.search")!;
    const before = lib.host.callsOf("list_library_view").length;
    for (const text of ["海", "海边"]) type(input, text);
    await until(() => tiles().join() === "c,a", "the hits by name");
    expect(lib.host.callsOf("list_library_view").slice(before).map((c) => c.args)).toEqual([{ filter: { search: "海边" }, sort: "name", offset: 0, limit: 500 }]);
  });

  it("says what the view holds while nothing is selected, and folds the inspector to a strip that stays folded", async () => {
    const lib = new FakeLibrary([asset("a"), asset("b")]);
    start(lib);
    await until(() => box.querySelector("[data-inspector-empty]")?.textContent?.includes("当前视图：2 个素材") === true, "the summary");
    act(() => box.querySelector<HTMLButtonElement>('[data-action="fold-inspector"]')!.click());
    expect(box.querySelector(".inspector")).toBeNull();
    expect(box.querySelector(".inspector-strip")).not.toBeNull();
    unmount();
    start(lib);
    await until(() => tiles().length === 2, "two tiles");
    expect(box.querySelector(".inspector")).toBeNull();
    act(() => box.querySelector<HTMLButtonElement>('[data-action="unfold-inspector"]')!.click());
    expect(box.querySelector("[data-inspector-empty]")).not.toBeNull();
  });

  it("says what to do in an empty library", async () => {
    start(new FakeLibrary([]));
    await until(() => box.querySelector("[data-empty]") !== null, "the empty state");
    expect(box.textContent).toContain("把图片或文件夹拖到这里");
  });

  it("deletes the selection with Delete after the confirmation, in the mode chosen", async () => {
    const lib = new FakeLibrary([asset("a"), asset("b")]);
    start(lib);
    await until(() => tiles().length === 2, "two tiles");
    const tile = box.querySelector<HTMLElement>('.tile[data-id="b"]')!;
    act(() => tile.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 0 })));
    act(() => box.querySelector(".grid")!.dispatchEvent(new KeyboardEvent("keydown", { key: "Delete", bubbles: true })));
    await until(() => box.querySelector("[data-delete-dialog]") !== null, "the confirmation");
    expect(lib.host.callsOf("delete_asset_with_mode")).toEqual([]);
    act(() => box.querySelector<HTMLInputElement>('input[value="move_out"]')!.click());
    act(() => box.querySelector<HTMLButtonElement>("[data-confirm-delete]")!.click());
    await until(() => tiles().length === 1, "one tile left");
    expect(lib.host.callsOf("delete_asset_with_mode").map((c) => c.args)).toEqual([{ id: "b", mode: "move_out" }]);
  });

  it("drags the whole selection from a press on one of its tiles; a click without a drag selects that tile alone", async () => {
    start(new FakeLibrary([asset("a"), asset("b"), asset("c"), asset("d")]));
    await until(() => tiles().length === 4, "four tiles");
    const tile = (id: string) => box.querySelector<HTMLElement>(`.tile[data-id="${id}"]`)!;
    const mouse = (id: string, type: string, init: MouseEventInit = {}) =>
      act(() => tile(id).dispatchEvent(new MouseEvent(type, { bubbles: true, button: 0, ...init })));
    const selected = () => tiles().filter((id) => tile(id!).classList.contains("selected"));
    mouse("a", "mousedown");
    mouse("a", "click");
    mouse("c", "mousedown", { shiftKey: true });
    mouse("c", "click", { shiftKey: true });
    expect(selected()).toEqual(["a", "b", "c"]);

    mouse("b", "mousedown");
    expect(selected()).toEqual(["a", "b", "c"]);
    const data: Record<string, string> = {};
    const dragStart = new Event("dragstart", { bubbles: true });
    Object.defineProperty(dragStart, "dataTransfer", { value: { setData: (t: string, v: string) => (data[t] = v), effectAllowed: "" } });
    act(() => tile("b").dispatchEvent(dragStart));
    expect(JSON.parse(data[DRAG_TYPE]).sort()).toEqual(["a", "b", "c"]);

    mouse("b", "mousedown");
    mouse("b", "click");
    expect(selected()).toEqual(["b"]);
  });

  it("keeps the tag field in focus after each tag, so the next one is typed straight on", async () => {
    const lib = new FakeLibrary([asset("a"), asset("b")]);
    start(lib);
    await until(() => tiles().length === 2, "two tiles");
    act(() => box.querySelector<HTMLElement>('.tile[data-id="a"]')!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 0 })));
    const field = () => box.querySelector<HTMLInputElement>(".inspector .tag-input");
    await until(field, "the tag field");
    for (const tag of ["海边", "黄昏"]) {
      act(() => field()!.focus());
      type(field()!, tag);
      act(() => field()!.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));
      await until(() => box.querySelector("[data-tags]")?.textContent?.includes(tag), `the tag ${tag}`);
      await act(async () => new Promise((r) => setTimeout(r, 30)));
      expect(document.activeElement).toBe(field());
    }
  });

  it("lists many tags in a section of their own that a filter narrows, keeping a tag in use", async () => {
    const lib = new FakeLibrary([asset("a")]);
    for (let i = 0; i < 1000; i++) lib.tags.set(`标签${i}`, new Set(["a"]));
    start(lib);
    const listed = () => [...box.querySelectorAll<HTMLElement>("[data-tag-list] [data-tag]")].map((t) => t.dataset.tag);
    await until(() => listed().length === 1000, "the tags");
    await act(async () => box.querySelector<HTMLElement>('[data-tag="标签7"]')!.click());
    type(box.querySelector<HTMLInputElement>(".sidebar .tag-filter")!, "99");
    await until(() => listed().length < 1000, "the filtered tags");
    expect(listed().sort()).toEqual(["标签7", "标签99", "标签199", "标签299", "标签399", "标签499", "标签599", "标签699", "标签799", "标签899", "标签990", "标签991", "标签992", "标签993", "标签994", "标签995", "标签996", "标签997", "标签998", "标签999"].sort());
    type(box.querySelector<HTMLInputElement>(".sidebar .tag-filter")!, "没有这个");
    await until(() => listed().length === 1, "only the tag in use");
    expect(box.querySelector("[data-tag-list]")!.textContent).not.toContain("没有匹配的标签");
  });

  describe("the delete dialog", () => {
    const openFor = async (lib: FakeLibrary, id: string) => {
      const tile = box.querySelector<HTMLElement>(`.tile[data-id="${id}"]`)!;
      act(() => tile.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 0 })));
      act(() => box.querySelector(".grid")!.dispatchEvent(new KeyboardEvent("keydown", { key: "Delete", bubbles: true })));
      await until(() => box.querySelector("[data-delete-dialog]") !== null, "the confirmation");
      expect(lib.host.callsOf("delete_asset_with_mode").filter((c) => c.args.id === id)).toEqual([]);
    };
    const chosen = () => box.querySelector<HTMLInputElement>('[data-delete-dialog] input[name="delete-mode"]:checked')?.value;
    const notice = () => box.querySelector("[data-deleted-notice]")?.textContent ?? "";

    it("comes up with the mode that keeps the file, and says where the file is after the delete", async () => {
      const lib = new FakeLibrary([asset("a", { origin_path: "/home/me/图片/海边.png" }), asset("b")]);
      start(lib);
      await until(() => tiles().length === 2, "two tiles");
      await openFor(lib, "a");
      expect(chosen()).toBe("move_out");
      expect(box.querySelector("[data-delete-dialog] .option")!.textContent).toContain("可找回");
      act(() => box.querySelector<HTMLButtonElement>("[data-confirm-delete]")!.click());
      await until(() => notice() !== "", "the notice");
      expect(lib.host.callsOf("delete_asset_with_mode").map((c) => c.args)).toEqual([{ id: "a", mode: "move_out" }]);
      expect(notice()).toContain("/home/me/图片/海边.png");
      lib.host.on("reveal_path_in_explorer", () => null);
      act(() => [...box.querySelectorAll<HTMLButtonElement>("[data-deleted-notice] button")].find((b) => b.textContent === "在文件夹中显示")!.click());
      await until(() => lib.host.callsOf("reveal_path_in_explorer").length === 1, "the folder shown");
      expect(lib.host.callsOf("reveal_path_in_explorer")[0].args).toEqual({ path: "/home/me/图片/海边.png" });
    });

    it("deletes for good only when chosen, and the next time comes up with the mode that keeps the file again", async () => {
      const lib = new FakeLibrary([asset("a"), asset("b")]);
      start(lib);
      await until(() => tiles().length === 2, "two tiles");
      await openFor(lib, "a");
      act(() => box.querySelector<HTMLInputElement>('input[value="delete"]')!.click());
      act(() => box.querySelector<HTMLButtonElement>("[data-confirm-delete]")!.click());
      await until(() => tiles().length === 1, "one tile left");
      expect(notice()).toContain("已彻底删除 1 个素材");
      expect(notice()).not.toContain("在文件夹中显示");
      await openFor(lib, "b");
      expect(chosen()).toBe("move_out");
    });
  });

  it("shows the selected asset in the inspector again once a refreshed paged listing has it", async () => {
    const lib = new FakeLibrary(Array.from({ length: 1200 }, (_, i) => asset(`a${i}`, { name: `素材${i}` })));
    start(lib);
    await until(() => tiles().includes("a3"), "the first tiles");
    act(() => box.querySelector<HTMLElement>('.tile[data-id="a3"]')!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 0 })));
    await until(() => box.querySelector('.inspector[data-asset="a3"]') !== null, "the inspector");
    act(() => lib.host.emit("library://assets-changed"));
    await until(() => box.querySelector('.inspector[data-asset="a3"]') !== null && tiles().includes("a3"), "the inspector after the refresh");
    // It stays: a page that arrives later draws the same selection.
    await act(async () => new Promise((r) => setTimeout(r, 50)));
    expect(box.querySelector(".inspector")!.getAttribute("data-asset")).toBe("a3");
  });

  it("shows an asset's prompts and generation session, and jumps to the session's other results", async () => {
    // The grid lists one result per session: b shows there, its sibling s2 does not.
    const lib = new FakeLibrary([asset("b", { generation_session_id: "S" }), asset("c", { generation_session_id: "S" }), asset("plain")]);
    const hidden = asset("s2", { name: "第二张", generation_session_id: "S" });
    const group = [lib.assets[0], lib.assets[1], hidden];
    lib.host
      .on("list_prompts_by_asset", (a) =>
        a.assetId === "b" ? [{ role: "main", prompt: { id: "p1", body: "海边的灯塔，黄昏", source_model: "模型甲", created_at: 1_700_000_000 } }] : [],
      )
      .on("generation_history", () => ({ session_id: "S", provider: "供应商乙", turns: [{ prompt: "灯塔 黄昏 胶片", provider: "供应商乙", ratio: "16:9" }] }))
      .on("list_generation_group", (a) => (group.some((x) => x.id === a.assetId) ? group : []));
    start(lib);
    const select = async (id: string) => {
      await until(() => tiles().includes(id), `tile ${id}`);
      act(() => box.querySelector<HTMLElement>(`.tile[data-id="${id}"]`)!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 0 })));
      await until(() => box.querySelector(`.inspector[data-asset="${id}"]`) !== null, `the inspector of ${id}`);
    };
    const history = () => box.querySelector<HTMLElement>("[data-history]")!;
    await select("b");
    await until(() => box.querySelectorAll("[data-sibling]").length === 2, "the siblings");
    expect(history().querySelector("[data-prompt='p1']")!.textContent).toContain("海边的灯塔，黄昏");
    expect(history().querySelector("[data-prompt='p1']")!.textContent).toContain("主提示词 · 模型甲");
    expect(history().querySelector("[data-turn='0']")!.textContent).toContain("供应商乙 · 16:9");
    expect([...box.querySelectorAll<HTMLElement>("[data-sibling]")].map((x) => x.dataset.sibling)).toEqual(["c", "s2"]);

    // A sibling the grid shows is selected there; one it does not is shown in the inspector.
    act(() => box.querySelector<HTMLElement>("[data-sibling='c']")!.click());
    await until(() => box.querySelector('.tile[data-id="c"]')!.classList.contains("selected"), "c selected in the grid");
    expect(box.querySelector('.tile[data-id="b"]')!.classList.contains("selected")).toBe(false);
    await until(() => box.querySelector("[data-sibling='s2']") !== null, "the siblings of c");
    act(() => box.querySelector<HTMLElement>("[data-sibling='s2']")!.click());
    await until(() => box.querySelector('.inspector[data-asset="s2"]') !== null, "s2 in the inspector");
    expect(box.querySelector<HTMLInputElement>(".inspector input.rename")!.value).toBe("第二张");

    // An asset of no session says so, without asking for a session.
    const asked = lib.host.callsOf("generation_history").length;
    await select("plain");
    await until(() => box.querySelector("[data-history-empty]") !== null, "the empty history");
    expect(history().textContent).toContain("没有记录");
    expect(lib.host.callsOf("generation_history").length).toBe(asked);
    expect(lib.host.callsOf("list_generation_group").some((c) => c.args.assetId === "plain")).toBe(false);
  });

  it("browses folders outside the library and registers the chosen images in place, with each failure shown", async () => {
    const lib = new FakeLibrary([]);
    const home = "/home/u";
    const listing: Record<string, { parent: string | null; entries: { name: string; directory: boolean }[] }> = {
      [home]: { parent: "/home", entries: [{ name: "照片", directory: true }, { name: "a.png", directory: false }] },
      [`${home}/照片`]: {
        parent: home,
        entries: Array.from({ length: 130 }, (_, i) => ({ name: `p${String(i).padStart(3, "0")}.jpg`, directory: false })),
      },
    };
    lib.host
      .on("external_files_browse", (a) => {
        const path = (a.path as string | null) ?? home;
        const dir = listing[path];
        if (!dir) throw `无法打开文件夹: ${path}`;
        const all = dir.entries.map((e) => ({ ...e, path: `${path}/${e.name}` }));
        const offset = Number(a.offset ?? 0);
        return { path, parent: dir.parent, entries: all.slice(offset, offset + 120), total: all.length };
      })
      .on("external_files_preview", (a) => `/lib/external-previews/${String(a.path).split("/").pop()}.jpg`)
      .on("external_files_index", (a) => {
        if (String(a.path).endsWith("p001.jpg")) throw "原图片不可用，请检查文件权限或重新定位";
        const x = asset(String(a.path).split("/").pop()!, { origin_path: String(a.path) });
        lib.assets.unshift(x);
        return x;
      });
    start(lib);
    const entries = () => [...box.querySelectorAll<HTMLElement>("[data-entry]")].map((e) => e.dataset.entry);
    await until(() => box.querySelector('[data-view="external"]') !== null, "the sidebar entry");
    act(() => box.querySelector<HTMLElement>('[data-view="external"]')!.click());
    await until(() => entries().length === 2, "the home folder");
    expect(lib.host.callsOf("external_files_browse")[0].args.path).toBeNull();
    await until(() => box.querySelector('[data-entry="a.png"] img') !== null, "a preview");
    expect(box.querySelector('[data-entry="a.png"] img')!.getAttribute("src")).toContain(encodeURIComponent("/lib/external-previews/a.png.jpg"));

    act(() => box.querySelector<HTMLElement>('[data-entry="照片"]')!.click());
    await until(() => entries().length === 120, "the first page of the folder");
    expect(decodePlace(location.hash).view).toEqual({ kind: "external", path: `${home}/照片` });
    act(() => box.querySelector<HTMLButtonElement>(".external-more")!.click());
    await until(() => entries().length === 130, "the rest of the folder");
    expect(box.querySelector(".external-more")).toBeNull();

    for (const name of ["p000.jpg", "p001.jpg"]) act(() => box.querySelector<HTMLElement>(`[data-entry="${name}"]`)!.click());
    const countsBefore = lib.host.callsOf("count_assets").length;
    act(() => box.querySelector<HTMLButtonElement>('[data-action="index"]')!.click());
    await until(() => box.querySelector("[data-outcome]") !== null, "the outcome");
    expect(lib.host.callsOf("external_files_index").map((c) => c.args.path)).toEqual([`${home}/照片/p000.jpg`, `${home}/照片/p001.jpg`]);
    expect(box.querySelector("[data-outcome]")!.textContent).toContain("已登记 1 个外部引用");
    expect(box.querySelector<HTMLElement>("[data-outcome]")!.dataset.outcome).toBe("p000.jpg");
    expect(box.querySelector("[data-outcome]")!.textContent).toContain("p001.jpg：原图片不可用");
    await until(() => lib.host.callsOf("count_assets").length > countsBefore, "the library counted again");

    act(() => box.querySelector<HTMLButtonElement>('[data-action="up"]')!.click());
    await until(() => entries().includes("a.png"), "back in the home folder");
  });

  it("a wheel step within the drawn rows moves the sheet alone; a longer one draws the rows it reaches", async () => {
    start(new FakeLibrary(Array.from({ length: 1000 }, (_, i) => asset(`a${i}`))));
    await until(() => tiles().length > 0, "the first tiles");
    const grid = box.querySelector<HTMLElement>(".grid")!;
    const sheet = box.querySelector<HTMLElement>(".grid-sheet")!;
    const drawn = [...grid.querySelectorAll(".tile")];
    const wheel = (deltaY: number) => act(() => grid.dispatchEvent(new WheelEvent("wheel", { bubbles: true, cancelable: true, deltaY })));
    const before = sheet.style.transform;
    wheel(30);
    expect(grid.dataset.offset).toBe("30");
    expect(sheet.style.transform).not.toBe(before);
    expect([...grid.querySelectorAll(".tile")]).toEqual(drawn);
    wheel(2970);
    expect(grid.dataset.offset).toBe("3000");
    // The first row drawn is the one just above the view, at its place under the sheet's shift.
    const g = G.geometry(1000 - 12, 160, 1000);
    const row = G.visibleRows(g, 700, 3000).first;
    const tile = box.querySelector<HTMLElement>(`.tile[data-index="${row * g.columns}"]`)!;
    const y = (t: string) => Number(/translate(?:Y)?\((?:[-\d.]+px, )?([-\d.]+)px\)/u.exec(t)![1]);
    expect(y(sheet.style.transform) + y(tile.style.transform)).toBeCloseTo(G.rowTop(g, row, 3000));
    await until(() => tiles().includes(`a${row * g.columns}`), "the tiles of the rows reached");
    // To the very end and back to the top.
    wheel(1e9);
    await until(() => tiles().includes("a999"), "the last tile");
    wheel(-1e9);
    expect(grid.dataset.offset).toBe("0");
    await until(() => tiles().includes("a0"), "the first tile again");
  });

  it("a step of whole rows gives the leaving tiles' elements to the entering ones, each with its own picture", async () => {
    start(new FakeLibrary(Array.from({ length: 1000 }, (_, i) => asset(`a${i}`))));
    await until(() => tiles().length > 0, "the first tiles");
    const grid = box.querySelector<HTMLElement>(".grid")!;
    const g = G.geometry(1000 - 12, 160, 1000);
    const step = (rows: number) => act(() => grid.dispatchEvent(new WheelEvent("wheel", { bubbles: true, cancelable: true, deltaY: rows * g.rowHeight })));
    step(10);
    await until(() => tiles().includes(`a${(G.visibleRows(g, 700, 10 * g.rowHeight).last - 1) * g.columns}`), "the rows reached");
    const order = [...grid.querySelectorAll<HTMLElement>(".tile[data-id]")];
    const byId = new Map(order.map((t) => [t.dataset.id!, t]));
    const imgs = new Set(grid.querySelectorAll("img"));
    step(2);
    const first = G.visibleRows(g, 700, 12 * g.rowHeight).first * g.columns;
    await until(() => Math.min(...tiles().map((id) => Number(id!.slice(1)))) === first, "the rows of the step");
    const now = [...grid.querySelectorAll<HTMLElement>(".tile[data-id]")];
    // As many tiles as before, all of them the same elements, none moved in the page.
    expect(now).toEqual(order);
    for (const t of now) {
      const id = t.dataset.id!;
      // A tile still drawn is the element it was, its picture untouched.
      if (byId.get(id) === t) expect(imgs.has(t.querySelector("img")!)).toBe(true);
      // An entering tile shows its own picture in an element of its own.
      expect(t.querySelector("img")!.getAttribute("src")).toBe(`lumenarch-asset://localhost/${encodeURIComponent(`/lib/thumbs/${id}.jpg`)}`);
      expect(Number(t.dataset.index)).toBe(Number(id.slice(1)));
    }
    const entered = now.filter((t) => byId.get(t.dataset.id!) !== t);
    expect(entered.length).toBe(2 * g.columns);
    for (const t of entered) expect(imgs.has(t.querySelector("img")!)).toBe(false);
  });

  it("keeps the place in the grid when the tile size changes", async () => {
    start(new FakeLibrary(Array.from({ length: 1000 }, (_, i) => asset(`a${i}`))));
    await until(() => tiles().length > 0, "the first tiles");
    const grid = box.querySelector<HTMLElement>(".grid")!;
    act(() => grid.dispatchEvent(new WheelEvent("wheel", { bubbles: true, cancelable: true, deltaY: 6000 })));
    const topIndex = (tile: number) => {
      const g = G.geometry(1000 - 12, tile, 1000);
      return Math.floor((Number(grid.dataset.offset) - G.GAP) / g.rowHeight) * g.columns;
    };
    const before = topIndex(160);
    expect(before).toBeGreaterThan(100);
    const range = box.querySelector<HTMLInputElement>('.topbar input[type="range"]')!;
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(range, "260");
      range.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await until(() => box.querySelector<HTMLElement>(".tile")?.style.width === `${G.geometry(988, 260, 1000).tile}px`, "the larger tiles");
    // The tile that was at the top is in the top row still.
    const g = G.geometry(988, 260, 1000);
    expect(topIndex(260)).toBe(Math.floor(before / g.columns) * g.columns);
  });

  it("fetches none of the pages a fast scroll flies past, and the page it stops at", async () => {
    const lib = new FakeLibrary(Array.from({ length: 20_000 }, (_, i) => asset(`a${i}`)));
    start(lib);
    await until(() => tiles().includes("a0"), "the first tiles");
    const grid = box.querySelector<HTMLElement>(".grid")!;
    // Each step moves the view by about 460 tiles: a page of 500 every step or so.
    for (let k = 0; k < 8; k++) act(() => grid.dispatchEvent(new WheelEvent("wheel", { bubbles: true, deltaY: 20_000 })));
    expect(grid.dataset.offset).toBe("160000");
    await until(() => box.querySelector(".tile[data-id]") !== null, "the tiles where the scroll stopped");
    const page = Math.floor(Number(box.querySelector<HTMLElement>(".tile[data-index]")!.dataset.index) / 500) * 500;
    expect(lib.host.callsOf("list_assets").map((c) => c.args.offset)).toEqual([0, page]);
  });

  it("asks for the last page as soon as End is pressed, not after a fling's rest", async () => {
    const lib = new FakeLibrary(Array.from({ length: 20_000 }, (_, i) => asset(`a${i}`)));
    start(lib);
    await until(() => tiles().includes("a0"), "the first tiles");
    act(() => box.querySelector<HTMLElement>('.tile[data-id="a0"]')!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 0 })));
    const grid = box.querySelector<HTMLElement>(".grid")!;
    act(() => grid.dispatchEvent(new KeyboardEvent("keydown", { key: "End", bubbles: true })));
    // No timer has run since the key: the call is made while the key is handled.
    expect(lib.host.callsOf("list_assets").map((c) => c.args.offset)).toEqual([0, 19_500]);
    await until(() => tiles().includes("a19999"), "the last tile");
  });

  it("in another order, selects a range and every asset through their ids, without the pages between", async () => {
    localStorage.setItem("lumenarch.window.main", JSON.stringify({ sort: "oldest" }));
    const lib = new FakeLibrary(Array.from({ length: 3000 }, (_, i) => asset(`a${i}`)));
    start(lib);
    await until(() => tiles().includes("a2999"), "the oldest first");
    act(() => box.querySelector<HTMLElement>('.tile[data-id="a2999"]')!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 0 })));
    const grid = box.querySelector<HTMLElement>(".grid")!;
    act(() => grid.dispatchEvent(new KeyboardEvent("keydown", { key: "End", shiftKey: true, bubbles: true })));
    await until(() => box.textContent!.includes("已选 3,000 个"), "the range to the end");
    act(() => grid.dispatchEvent(new KeyboardEvent("keydown", { key: "a", ctrlKey: true, bubbles: true })));
    await until(() => lib.host.callsOf("list_library_view").filter((c) => c.args.idsOnly).length === 2, "the ids of every asset");
    // Only the first page's records and the pages the view came to were read.
    const pages = lib.host.callsOf("list_library_view").filter((c) => !c.args.idsOnly);
    expect(pages.length).toBeLessThanOrEqual(2);
    expect(box.textContent).toContain("已选 3,000 个");
  });

  describe("a key held down in the grid", () => {
    const key = (type: "keydown" | "keyup", k: string, repeat = false) =>
      act(() => (type === "keyup" ? window : box.querySelector(".grid")!).dispatchEvent(new KeyboardEvent(type, { key: k, repeat, bubbles: true })));
    const focused = () => box.querySelector<HTMLElement>(".tile.focused")?.dataset.id;
    const inspectorShows = () => box.querySelector<HTMLElement>(".inspector[data-asset]")?.dataset.asset;

    // Page Down pressed and then repeated by the keyboard: the grid's focus
    // moves with every key, the inspector still shows where it began.
    async function hold() {
      const lib = new FakeLibrary(Array.from({ length: 1200 }, (_, i) => asset(`a${i}`)));
      start(lib);
      await until(() => tiles().includes("a0"), "the first tiles");
      act(() => box.querySelector<HTMLElement>('.tile[data-id="a0"]')!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 0 })));
      await until(() => inspectorShows() === "a0", "the inspector");
      const seen: (string | undefined)[] = [];
      for (const repeat of [false, true, true]) {
        key("keydown", "PageDown", repeat);
        seen.push(focused());
      }
      expect(new Set(seen).size).toBe(3);
      expect(seen).not.toContain("a0");
      expect(box.querySelector(".inspector-column[data-behind]")).not.toBeNull();
      return seen[2]!;
    }

    it("draws the inspector once the key is let go, and Enter before that previews the focused asset", async () => {
      const last = await hold();
      expect(inspectorShows()).not.toBe(last);
      key("keydown", "Enter");
      await until(() => box.querySelector(`[data-preview="${last}"]`) !== null, "the focused asset's preview");
      act(() => box.querySelector<HTMLElement>(".preview-overlay")!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true })));
      key("keyup", "PageDown");
      await until(() => inspectorShows() === last, "the focused asset in the inspector");
      expect(box.querySelector(".inspector-column[data-behind]")).toBeNull();
    });

    it("follows once the keys rest, without a release heard", async () => {
      const last = await hold();
      await until(() => inspectorShows() === last, "the focused asset in the inspector");
    });

    it("shows the focused asset at once when the inspector is used while behind", async () => {
      const last = await hold();
      const behind = box.querySelector<HTMLElement>(".inspector[data-asset] button")!;
      act(() => behind.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true })));
      // No timer or transition in between: drawn within the press itself.
      expect(inspectorShows()).toBe(last);
      expect(behind.isConnected).toBe(false);
    });
  });

  it("draws a window of tiles, not the whole library", async () => {
    const many = Array.from({ length: 20_000 }, (_, i) => asset(`a${i}`));
    start(new FakeLibrary(many));
    await until(() => tiles().length > 0, "the first tiles");
    expect(tiles().length).toBeLessThan(100);
    expect(tiles()[0]).toBe("a0");
  });
});
