import { afterEach, describe, expect, it } from "vitest";
import { useHost, type AssetRecord } from "../bridge";
import { FakeHost } from "../bridge/fake";
import { asset } from "../bridge/fakeLibrary";
import { distinctGroups, loadGroups } from "./groups";

afterEach(() => useHost(null));

const keys = (groups: { key: string }[]) => groups.map((g) => g.key);

describe("the generation groups", () => {
  it("keeps each group once, whichever member it was asked by, newest result first, and no empty one", () => {
    const a = asset("a", { created_at: 5 });
    const b = asset("b", { created_at: 9 });
    const c = asset("c", { created_at: 1 });
    const d = asset("d", { created_at: 7 });
    expect(keys(distinctGroups([{ a: [b, a], b: [a, b] }, { c: [c, d], x: [] }, { a: [a, b] }]))).toEqual(["a,b", "c,d"]);
  });

  it("reads the library to its count though pages come short, and asks for the groups of its generated assets in slices", async () => {
    // 1200 assets; every fifth one is generated, in a session of its own with a sibling hidden from the grid.
    const all: AssetRecord[] = Array.from({ length: 1200 }, (_, i) =>
      asset(`a${String(i).padStart(4, "0")}`, { generation_session_id: i % 5 === 0 ? `S${i}` : null, created_at: i }),
    );
    const host = new FakeHost()
      .on("count_assets", () => all.length)
      // Each page leaves out one asset, as a page drops a session's repeats.
      .on("list_assets", (q) => all.slice(Number(q.offset), Number(q.offset) + Number(q.limit)).slice(1))
      .on("list_generation_groups", (q) =>
        Object.fromEntries((q.assetIds as string[]).map((id) => [id, [all.find((x) => x.id === id)!, asset(`${id}-sibling`)]])),
      );
    useHost(host);
    const groups = await loadGroups();
    expect(host.callsOf("list_assets").map((c) => c.args.offset)).toEqual([0, 500, 1000]);
    // The first of each page is left out: a0000, a0500 and a1000.
    expect(groups.length).toBe(237);
    expect(groups.every((g) => g.assets.length === 2)).toBe(true);
    expect(host.callsOf("list_generation_groups").map((c) => (c.args.assetIds as string[]).length)).toEqual([200, 37]);
    expect(groups[0].key).toBe("a1195,a1195-sibling");
  });

  it("fails with the back end's words", async () => {
    useHost(new FakeHost().on("count_assets", () => 1).on("list_assets", () => [asset("g", { generation_session_id: "S" })]).on("list_generation_groups", () => {
      throw "db: database is locked";
    }));
    await expect(loadGroups()).rejects.toThrow("db: database is locked");
  });
});
