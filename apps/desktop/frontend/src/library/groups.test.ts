import { afterEach, describe, expect, it } from "vitest";
import { useHost, type AssetRecord } from "../bridge";
import { FakeHost } from "../bridge/fake";
import { asset } from "../bridge/fakeLibrary";
import { distinctGroups, GroupCursor, loadGroups } from "./groups";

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

  it("reads only the generated assets' ids, a page at a time, and asks only for ids no earlier answer grouped", async () => {
    // 11,000 assets, every second one generated; the k-th generated one shares
    // its session with the one 2,750 places later.
    const all: AssetRecord[] = Array.from({ length: 11000 }, (_, i) =>
      asset(`a${String(i).padStart(5, "0")}`, { generation_session_id: i % 2 === 0 ? `S${(i / 2) % 2750}` : null, created_at: i }),
    );
    const generated = all.filter((a) => a.generation_session_id);
    const byId = new Map(all.map((a) => [a.id, a]));
    const host = new FakeHost()
      .on("list_library_view", (q) => {
        expect(q.filter).toEqual({ smart: "source:generated" });
        expect(q.idsOnly).toBe(true);
        const part = generated.slice(Number(q.offset), Number(q.offset) + Number(q.limit));
        return { assets: [], memberships: [], total: all.length, count: generated.length, ids: part.map((a) => a.id) };
      })
      .on("list_generation_groups", (q) =>
        Object.fromEntries((q.assetIds as string[]).map((id) => {
          const s = byId.get(id)!.generation_session_id;
          return [id, generated.filter((a) => a.generation_session_id === s)];
        })),
      );
    useHost(host);
    const groups = await loadGroups();
    expect(host.callsOf("list_library_view").map((c) => c.args.offset)).toEqual([0, 120, 5120]);
    expect(groups.length).toBe(2750);
    expect(groups.every((g) => g.assets.length === 2)).toBe(true);
    // A short first slice, then the longer ones. The first half's answers
    // group the second half: of it only the 90 ids that fill the last
    // slices, asked before their partners came back.
    expect(host.callsOf("list_generation_groups").map((c) => (c.args.assetIds as string[]).length)).toEqual([60, ...Array(13).fill(200), 180]);
    expect(groups[0].assets.map((a) => a.id)).toEqual(["a05498", "a10998"]);
  });

  it("gives the first slice's groups after one read of ids and one of groups, and ends once all are grouped", async () => {
    // 450 generated assets in pairs of neighbours.
    const generated = Array.from({ length: 450 }, (_, i) => asset(`g${String(i).padStart(3, "0")}`, { generation_session_id: `S${i >> 1}` }));
    const host = new FakeHost()
      .on("list_library_view", (q) => ({ assets: [], memberships: [], total: 450, count: 450, ids: generated.slice(Number(q.offset), Number(q.offset) + Number(q.limit)).map((a) => a.id) }))
      .on("list_generation_groups", (q) =>
        Object.fromEntries((q.assetIds as string[]).map((id) => [id, generated.filter((a) => a.generation_session_id === generated.find((g) => g.id === id)!.generation_session_id)])),
      );
    useHost(host);
    const cursor = new GroupCursor();
    const first = await cursor.next();
    expect([host.callsOf("list_library_view").length, host.callsOf("list_generation_groups").length]).toEqual([1, 1]);
    expect(Object.keys(first!).length).toBe(60);
    expect(cursor.done).toBe(false);
    // The second slice starts past the partners the first one grouped.
    await cursor.next();
    expect((host.callsOf("list_generation_groups")[1].args.assetIds as string[])[0]).toBe("g060");
    const last = await cursor.next();
    expect([Object.keys(last!).length, cursor.done]).toEqual([190, true]);
    // A short first read of ids, then one for the rest.
    expect(host.callsOf("list_library_view").map((c) => [c.args.offset, c.args.limit])).toEqual([[0, 120], [120, 5000]]);
  });

  it("fails with the back end's words", async () => {
    useHost(new FakeHost().on("list_library_view", () => ({ assets: [], memberships: [], total: 1, count: 1, ids: ["g"] })).on("list_generation_groups", () => {
      throw "db: database is locked";
    }));
    await expect(loadGroups()).rejects.toThrow("db: database is locked");
  });
});
