import { QueryClient } from "@tanstack/react-query";
import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { useHost } from "../bridge";
import { FakeHost } from "../bridge/fake";
import { asset, FakeLibrary } from "../bridge/fakeLibrary";
import { cleanup, render } from "../test/render";
import { addToCollection, deleteTelling, useReread, type DeleteMode } from "./data";
import { keys } from "./keys";

afterEach(cleanup);

describe("deleting assets", () => {
  // a and b came from files outside; c was imported from bytes.
  const library = () =>
    new FakeLibrary([asset("a", { origin_path: "/home/u/a.png" }), asset("b", { origin_path: "/home/u/b.png" }), asset("c")]);

  it.each<[string, DeleteMode, string[], (lib: FakeLibrary) => void, { problems: string | null; done: { text: string; path?: string } | null }]>([
    [
      "moved out, each file where it came from",
      "move_out",
      ["a", "b"],
      () => {},
      { problems: null, done: { text: "已删除 2 个素材，文件在原位置，可从那里找回：\n/home/u/a.png\n/home/u/b.png", path: "/home/u/a.png" } },
    ],
    ["deleted for good, no place to get them back from", "delete", ["a", "c"], () => {}, { problems: null, done: { text: "已彻底删除 2 个素材。", path: undefined } }],
    [
      "one refused, the others deleted all the same",
      "move_out",
      ["a", "b"],
      (lib) =>
        lib.host.on("delete_asset_with_mode", (x) => {
          if (x.id === "a") throw "素材正被画布使用";
          lib.assets = lib.assets.filter((y) => y.id !== x.id);
          return { deleted_assets: 1, removed_members: 0, moved_files: 1, failed_moves: [] };
        }),
      { problems: "素材正被画布使用", done: { text: "已删除 1 个素材，文件在原位置，可从那里找回：\n/home/u/b.png", path: "/home/u/b.png" } },
    ],
    [
      "a file that could not go back named, and no path without an origin",
      "move_out",
      ["c"],
      (lib) =>
        lib.host.on("delete_asset_with_mode", () => ({ deleted_assets: 1, removed_members: 0, moved_files: 0, failed_moves: ["c.png"] })),
      { problems: "以下素材未能移回原位置，已保留：c.png", done: { text: "已删除 1 个素材，文件在原位置，可从那里找回：\n", path: undefined } },
    ],
    [
      "origins that cannot be read: deleted, with nowhere named",
      "move_out",
      ["a"],
      (lib) =>
        lib.host.on("get_assets_by_ids", () => {
          throw "数据库忙";
        }),
      { problems: null, done: { text: "已删除 1 个素材，文件在原位置，可从那里找回：\n", path: undefined } },
    ],
  ])("tells of assets %s", async (_, mode, ids, arrange, told) => {
    const lib = library();
    arrange(lib);
    useHost(lib.host);
    expect(await deleteTelling(ids, mode)).toEqual(told);
    expect(lib.host.callsOf("delete_asset_with_mode").map((c) => c.args)).toEqual(ids.map((id) => ({ id, mode })));
  });
});

describe("adding to a collection", () => {
  it("stops at the first refusal, keeping what was added before it", async () => {
    const added: string[] = [];
    const host = new FakeHost().on("add_asset_to_collection", (a) => {
      if (a.assetId === "b") throw "合集已删除";
      added.push(String(a.assetId));
      return null;
    });
    useHost(host);
    await expect(addToCollection(["a", "b", "c"], "C1")).rejects.toThrow("合集已删除");
    expect([added, host.callsOf("add_asset_to_collection").map((c) => c.args.assetId)]).toEqual([["a"], ["a", "b"]]);
  });
});

describe("what the library reads again", () => {
  let reread: ReturnType<typeof useReread> | null = null;
  function Probe() {
    reread = useReread();
    return null;
  }
  const stale = (qc: QueryClient, key: readonly unknown[]) => qc.getQueryState(key)?.isInvalidated ?? false;
  const perAsset = [keys.assetTags("a"), keys.assetCollections("a"), keys.analyses("a"), keys.prompts("a"), keys.history("a"), keys.group("a")];

  function setUp() {
    const host = new FakeHost();
    const qc = new QueryClient();
    for (const k of [keys.count, keys.folders, keys.collections, ...perAsset, keys.assetTags("b")]) qc.setQueryData(k, []);
    render(<Probe />, { host, client: qc });
    return { host, qc };
  }

  it("after a change of its own: the counts, the sidebar and every asset's readings", async () => {
    const { qc } = setUp();
    await act(() => reread!.assets());
    expect([keys.count, keys.folders, keys.collections, ...perAsset, keys.assetTags("b")].filter((k) => !stale(qc, k))).toEqual([]);
  });

  it("after a folder made or renamed: the folders and the collections only", async () => {
    const { qc } = setUp();
    await act(() => reread!.sidebar());
    expect([keys.count, keys.folders, keys.collections, keys.assetTags("a")].map((k) => stale(qc, k))).toEqual([false, true, true, false]);
  });

  it.each([
    ["a change of the library, every asset's readings", "library://assets-changed", perAsset],
    ["a caption or annotation written, the analyses only", "analyses://changed", [keys.analyses("a")]],
  ])("when told of %s", (_, event, want) => {
    const { host, qc } = setUp();
    act(() => host.emit(event, null));
    expect(perAsset.filter((k) => stale(qc, k))).toEqual(want);
  });
});
