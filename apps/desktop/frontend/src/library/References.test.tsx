import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { FakeHost } from "../bridge/fake";
import { asset } from "../bridge/fakeLibrary";
import { cleanup, render, until } from "../test/render";
import { REFERENCE_PAGE, ROW_HEIGHT, ROW_PITCH, rowsInView, type OutsideRef } from "./outside";
import { AddToProject, References } from "./References";

let box: HTMLDivElement;
afterEach(cleanup);

// The back end's page of a list already in the order it shows.
function pageOf(list: OutsideRef[], args: Record<string, unknown>) {
  const offset = Number(args.offset ?? 0);
  const n = (s: string) => list.filter((r) => r.status === s).length;
  return { entries: list.slice(offset, offset + Number(args.limit ?? list.length)), count: list.length, missing: n("missing"), changed: n("changed") };
}

// A project's outside references over files that can move, change and be copied in.
function backEnd() {
  const refs = new Map<string, OutsideRef>([
    ["moved", { asset: asset("moved", { name: "海报", store_path: "/old/poster.png", source: "external" }), status: "missing" }],
    ["edited", { asset: asset("edited", { name: "封面", store_path: "/out/cover.png", source: "external" }), status: "changed" }],
    ["fine", { asset: asset("fine", { name: "图标", store_path: "/out/icon.png", source: "external" }), status: "available" }],
  ]);
  let dialogAnswer: string | null = "/new/poster.png";
  const host = new FakeHost()
    .on("list_projects", () => [{ id: "P", name: "春季", archived_at: null }])
    .on("external_files_references", (a) => pageOf(a.projectId === "P" ? [...refs.values()] : [], a))
    .on("shell.dialog.open", () => dialogAnswer)
    .on("external_files_update", (a) => {
      const r = refs.get(String(a.assetId))!;
      if (!a.acceptChanges && a.path !== "/new/poster.png") throw "图片内容与原引用不同，请选择原图片；修改后的图片需使用「更新引用」";
      refs.set(r.asset.id, { asset: { ...r.asset, store_path: String(a.path) }, status: "available" });
      host.emit("external-files://changed");
      return r.asset;
    })
    .on("external_files_copy", (a) => {
      refs.delete(String(a.assetId));
      host.emit("external-files://changed");
      return null;
    });
  return { host, refs, answer: (p: string | null) => (dialogAnswer = p) };
}

const status = () => Object.fromEntries([...box.querySelectorAll<HTMLElement>("[data-reference]")].map((e) => [e.dataset.reference, e.dataset.status]));
const click = (sel: string) => act(() => box.querySelector<HTMLElement>(sel)!.click());

describe("a project's outside references", () => {
  it("lists the missing and the changed first and mends each the way its state needs", async () => {
    const b = backEnd();
    box = render(<References projectId={null} onProject={() => {}} />, { host: b.host });
    await until(() => box.querySelectorAll("[data-reference]").length === 3, "the references");
    expect([...box.querySelectorAll<HTMLElement>("[data-reference]")].map((e) => e.dataset.reference)).toEqual(["moved", "edited", "fine"]);
    expect(box.querySelector("[data-reference='moved'] .reference-status")!.textContent).toContain("找不到原图");
    expect(box.querySelector(".count")!.textContent).toBe("3 个引用 · 1 个找不到 · 1 个已变化");

    click("[data-reference='moved'] [data-action=relocate]");
    await until(() => status().moved === "available", "the moved file found");
    expect(b.host.callsOf("external_files_update")[0].args).toEqual({ assetId: "moved", path: "/new/poster.png", acceptChanges: false });

    click("[data-reference='edited'] [data-action=accept-changed]");
    await until(() => status().edited === "available", "the change accepted");
    expect(b.host.callsOf("external_files_update")[1].args).toEqual({ assetId: "edited", path: "/out/cover.png", acceptChanges: true });

    click("[data-reference='fine'] [data-action=copy-in]");
    await until(() => !status().fine, "the copied one no longer outside");
    expect(b.host.callsOf("external_files_copy").map((c) => c.args)).toEqual([{ assetId: "fine" }]);
  });

  it("shows the back end's refusal on the reference, and nothing happens for a cancelled dialog", async () => {
    const b = backEnd();
    box = render(<References projectId="P" onProject={() => {}} />, { host: b.host });
    await until(() => box.querySelector("[data-reference='moved'] [data-action=relocate]"), "the moved one");
    b.answer(null);
    click("[data-reference='moved'] [data-action=relocate]");
    await until(() => b.host.callsOf("shell.dialog.open").length === 1, "the dialog");
    await until(() => !box.querySelector<HTMLButtonElement>("[data-reference='moved'] [data-action=relocate]")!.disabled, "the button back");
    expect(b.host.callsOf("external_files_update")).toEqual([]);

    b.answer("/elsewhere/other.png");
    click("[data-reference='moved'] [data-action=relocate]");
    const error = await until(() => box.querySelector("[data-reference='moved'] [data-reference-error]"), "the refusal");
    expect(error.textContent).toBe("图片内容与原引用不同，请选择原图片；修改后的图片需使用「更新引用」");
    expect(status().moved).toBe("missing");
  });

  it("reads the list again when a reference changes elsewhere", async () => {
    const b = backEnd();
    box = render(<References projectId="P" onProject={() => {}} />, { host: b.host });
    await until(() => box.querySelectorAll("[data-reference]").length === 3, "the references");
    b.refs.delete("fine");
    act(() => b.host.emit("external-files://changed"));
    await until(() => box.querySelectorAll("[data-reference]").length === 2, "the list read again");
  });
});

describe("the order of references", () => {
  it("is the back end's, which alone knows every file's state", async () => {
    const r = (id: string, status: string) => ({ asset: asset(id, { name: id }), status }) as OutsideRef;
    const list = [r("b", "missing"), r("a", "changed"), r("c", "available"), r("a2", "available")];
    const host = new FakeHost()
      .on("list_projects", () => [{ id: "P", name: "春季", archived_at: null }])
      .on("external_files_references", (a) => pageOf(list, a));
    box = render(<References projectId="P" onProject={() => {}} />, { host });
    await until(() => box.querySelector("[data-references][data-loaded]"), "the references");
    expect([...box.querySelectorAll<HTMLElement>("[data-reference]")].map((e) => e.dataset.reference)).toEqual(["b", "a", "c", "a2"]);
  });
});

describe("the rows drawn of a long list", () => {
  it.each([
    { name: "no references", count: 0, offset: 0, viewport: 600, rows: [0, 0] },
    { name: "not laid out yet: the first screenful", count: 5000, offset: 0, viewport: 0, rows: [0, 20] },
    { name: "the list starting below the view's top", count: 5000, offset: -200, viewport: 600, rows: [0, 8] },
    { name: "at the top", count: 5000, offset: 0, viewport: 600, rows: [0, 11] },
    { name: "scrolled into the middle, half a row in", count: 5000, offset: 1000 * ROW_PITCH + ROW_PITCH / 2, viewport: 600, rows: [997, 1011] },
    { name: "at the end", count: 5000, offset: 5000 * ROW_PITCH - 600, viewport: 600, rows: [4989, 5000] },
    { name: "fewer rows than the view holds", count: 3, offset: 0, viewport: 600, rows: [0, 3] },
  ])("$name", ({ count, offset, viewport, rows }) => {
    const r = rowsInView(count, offset, viewport);
    expect([r.first, r.last]).toEqual(rows);
  });

  it("draws a window of a long list from its first page", async () => {
    const many: OutsideRef[] = Array.from({ length: 3000 }, (_, i) => ({
      asset: asset(`r${i}`, { name: `图 ${i}`, store_path: `/out/${i}.png`, source: "external" }),
      status: i === 0 ? "missing" : "available",
    }));
    const host = new FakeHost()
      .on("list_projects", () => [{ id: "P", name: "春季", archived_at: null }])
      .on("external_files_references", (a) => pageOf(many, a));
    box = render(<References projectId="P" onProject={() => {}} />, { host });
    await until(() => box.querySelector("[data-references][data-loaded]"), "the references");
    const drawn = [...box.querySelectorAll<HTMLElement>("[data-reference]")];
    expect(drawn.length).toBeLessThanOrEqual(20);
    expect(drawn.map((e) => e.dataset.reference).slice(0, 2)).toEqual(["r0", "r1"]);
    // One page read, its counts those of the whole list.
    expect(host.callsOf("external_files_references").map((c) => c.args)).toEqual([{ projectId: "P", offset: 0, limit: REFERENCE_PAGE }]);
    expect(box.querySelector(".count")!.textContent).toBe("3,000 个引用 · 1 个找不到");
    expect(box.querySelector<HTMLElement>(".reference-list")!.style.height).toBe(`${2999 * ROW_PITCH + ROW_HEIGHT}px`);
  });
});

describe("newly registered references", () => {
  it("join the chosen project and open its list", async () => {
    const host = new FakeHost()
      .on("list_projects", () => [{ id: "P", name: "春季", archived_at: null }, { id: "Q", name: "秋季", archived_at: null }])
      .on("add_assets_to_project", () => 2);
    const opened: string[] = [];
    box = render(<AddToProject assetIds={["x", "y"]} onOpen={(p) => opened.push(p)} />, { host });
    const select = await until(() => box.querySelector<HTMLSelectElement>("[data-add-to-project] select"), "the projects");
    act(() => {
      select.value = "Q";
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    click("[data-action=add-to-project]");
    await until(() => box.querySelector("[data-action=open-references]"), "the way to the list");
    expect(host.callsOf("add_assets_to_project").map((c) => c.args)).toEqual([{ projectId: "Q", assetIds: ["x", "y"] }]);
    click("[data-action=open-references]");
    expect(opened).toEqual(["Q"]);
  });
});

describe("checking the files again", () => {
  it("reads each file's state anew when asked, since a file outside changes without an event", async () => {
    const b = backEnd();
    box = render(<References projectId="P" onProject={() => {}} />, { host: b.host });
    await until(() => status().fine === "available", "the references");
    b.refs.set("fine", { ...b.refs.get("fine")!, status: "changed" });
    click("[data-action=recheck]");
    await until(() => status().fine === "changed", "the change seen");
  });
});
