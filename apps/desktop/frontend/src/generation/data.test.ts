import { afterEach, describe, expect, it } from "vitest";
import { useHost } from "../bridge";
import { FakeHost } from "../bridge/fake";
import { asset } from "../bridge/fakeLibrary";
import { referencesOf } from "./data";

afterEach(() => useHost(null));

describe("references taken from library assets", () => {
  it("are the stored pictures among them, in the order the back end reads them", async () => {
    const host = new FakeHost().on("get_assets_by_ids", () => [
      asset("b", { name: "乙", store_path: "/lib/b.png" }),
      asset("gone", { name: "外部", store_path: null }),
      asset("a", { name: "甲", store_path: "/lib/a.png" }),
    ]);
    useHost(host);
    expect(await referencesOf(["b", "gone", "a"])).toEqual([
      { path: "/lib/b.png", assetId: "b", name: "乙" },
      { path: "/lib/a.png", assetId: "a", name: "甲" },
    ]);
    expect(host.calls.map((c) => c.args)).toEqual([{ assetIds: ["b", "gone", "a"] }]);
  });

  it("leave a refusal to the caller", async () => {
    useHost(new FakeHost().on("get_assets_by_ids", () => {
      throw "db: locked";
    }));
    await expect(referencesOf(["a"])).rejects.toThrow("db: locked");
  });
});
