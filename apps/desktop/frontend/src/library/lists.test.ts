import { describe, expect, it } from "vitest";
import { asset } from "../bridge/fakeLibrary";
import type { AssetRecord } from "../bridge";
import { PagedList, WholeList } from "./lists";

function source(total: number, drop: (i: number) => boolean = () => false) {
  const calls: [number, number][] = [];
  const load = async (offset: number, limit: number): Promise<AssetRecord[]> => {
    calls.push([offset, limit]);
    const out: AssetRecord[] = [];
    for (let i = offset; i < Math.min(total, offset + limit); i++) if (!drop(i)) out.push(asset(`a${i}`));
    return out;
  };
  return { calls, load };
}

describe("PagedList", () => {
  it("fetches only the pages a range touches, once", async () => {
    const s = source(250_000);
    const list = new PagedList(250_000, 500, s.load);
    expect(list.length).toBe(250_000);
    await Promise.all([list.ensure(249_990, 250_000), list.ensure(249_995, 250_000)]);
    expect(s.calls).toEqual([[249_500, 500]]);
    expect(list.at(249_999)?.id).toBe("a249999");
    expect(list.at(0)).toBeUndefined();
  });

  it("a range across a page boundary fetches both pages", async () => {
    const s = source(2000);
    const list = new PagedList(2000, 500, s.load);
    await list.ensure(490, 510);
    expect(s.calls).toEqual([[0, 500], [500, 500]]);
  });

  it("closes up a short page: the items after it move forward", async () => {
    // The listing keeps one asset per generation session: a page may lose some.
    const s = source(1200, (i) => i === 3 || i === 4);
    const list = new PagedList(1200, 500, s.load);
    let fired = 0;
    list.subscribe(() => fired++);
    await list.ensure(0, 1200);
    expect(list.length).toBe(1198);
    expect(list.at(3)?.id).toBe("a5");
    expect(list.at(498)?.id).toBe("a500");
    expect(list.at(1197)?.id).toBe("a1199");
    expect(list.indexOf("a1199")).toBe(1197);
    expect(fired).toBe(3);
  });

  it("lists every id for select-all", async () => {
    const list = new PagedList(1100, 500, source(1100).load);
    const ids = await list.allIds();
    expect(ids.length).toBe(1100);
    expect(ids[1099]).toBe("a1099");
  });

  it("keeps a failed page's error and fetches it again later", async () => {
    let fail = true;
    const list = new PagedList(10, 500, async () => {
      if (fail) throw "db: locked";
      return [asset("x")];
    });
    await list.ensure(0, 1);
    expect(list.error).toBe("db: locked");
    fail = false;
    await list.ensure(0, 1);
    expect(list.at(0)?.id).toBe("x");
  });
});

describe("WholeList", () => {
  it("finds items by index and id", async () => {
    const list = new WholeList([asset("a"), asset("b")]);
    expect(list.length).toBe(2);
    expect(list.indexOf("b")).toBe(1);
    expect(list.indexOf("z")).toBe(-1);
    expect(await list.allIds()).toEqual(["a", "b"]);
  });
});
