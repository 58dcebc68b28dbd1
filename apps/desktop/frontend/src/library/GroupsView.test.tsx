import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { asset, FakeLibrary } from "../bridge/fakeLibrary";
import { cleanup, render, until } from "../test/render";
import { Library } from "./Library";
import { decodePlace } from "./view";

let box: HTMLDivElement;

beforeEach(() => {
  vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(1000);
  vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(700);
  localStorage.clear();
  history.replaceState(null, "", "/index.html");
});

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

const tiles = () => [...box.querySelectorAll<HTMLElement>(".tile[data-id]")].map((t) => t.dataset.id);

describe("the generation groups in the library", () => {
  it("lists every group once and opens one's assets in the grid, the one the grid leaves out among them", async () => {
    // Two conversations: g1 and its sibling g1b (not listed by the grid), and g2; p was imported.
    const g1 = asset("g1", { generation_session_id: "S1", created_at: 5 });
    const g1b = asset("g1b", { generation_session_id: "S1", created_at: 4 });
    const g2 = asset("g2", { generation_session_id: "S2", created_at: 9 });
    const lib = new FakeLibrary([g2, g1, asset("p")]);
    const groupOf = (id: string) => (id === "g1" || id === "g1b" ? [g1, g1b] : id === "g2" ? [g2] : []);
    lib.host
      .on("list_generation_groups", (a) => Object.fromEntries((a.assetIds as string[]).map((id) => [id, groupOf(id)]).filter(([, g]) => g.length)))
      .on("list_generation_group", (a) => groupOf(String(a.assetId)));
    box = render(<Library />, { host: lib.host });
    await until(() => tiles().length === 3, "the library");
    act(() => box.querySelector<HTMLElement>("[data-view=groups]")!.click());
    await until(() => box.querySelectorAll("[data-group]").length === 2, "the groups");
    expect([...box.querySelectorAll<HTMLElement>("[data-group]")].map((g) => g.dataset.group)).toEqual(["g2", "g1,g1b"]);
    expect(lib.host.callsOf("list_generation_groups").map((c) => c.args.assetIds)).toEqual([["g2", "g1"]]);
    expect(tiles()).toEqual([]);

    act(() => box.querySelector<HTMLElement>("[data-group='g1,g1b']")!.click());
    await until(() => tiles().length === 2, "the group's assets");
    expect(tiles()).toEqual(["g1", "g1b"]);
    expect(decodePlace(location.hash).view).toEqual({ kind: "group", assetId: "g1" });
  });

  it("reads the groups a slice at a time, the next when the list's end comes into sight", async () => {
    // 300 generated assets, one session each: a short first slice of groups and two longer ones.
    const generated = Array.from({ length: 300 }, (_, i) => asset(`g${String(i).padStart(3, "0")}`, { generation_session_id: `S${i}`, created_at: 1000 - i }));
    const lib = new FakeLibrary(generated);
    lib.host.on("list_generation_groups", (a) => Object.fromEntries((a.assetIds as string[]).map((id) => [id, generated.filter((g) => g.id === id)])));
    let sight: ((entries: { isIntersecting: boolean }[]) => void) | null = null;
    vi.stubGlobal("IntersectionObserver", class {
      constructor(callback: (entries: { isIntersecting: boolean }[]) => void) {
        sight = callback;
      }
      observe() {}
      disconnect() {
        sight = null;
      }
    });
    box = render(<Library />, { host: lib.host });
    act(() => box.querySelector<HTMLElement>("[data-view=groups]")!.click());
    await until(() => box.querySelectorAll("[data-group]").length === 60 && !!sight, "the first slice");
    expect(lib.host.callsOf("list_generation_groups").length).toBe(1);
    expect(box.querySelector("[data-groups-more]")).not.toBeNull();
    act(() => sight!([{ isIntersecting: true }]));
    await until(() => box.querySelectorAll("[data-group]").length === 260 && !!sight, "the next slice");
    act(() => sight!([{ isIntersecting: true }]));
    await until(() => box.querySelectorAll("[data-group]").length === 300, "the last slice");
    expect(box.querySelector("[data-groups-more]")).toBeNull();
    expect(lib.host.callsOf("list_generation_groups").map((c) => (c.args.assetIds as string[])[0])).toEqual(["g000", "g060", "g260"]);
  });
});
