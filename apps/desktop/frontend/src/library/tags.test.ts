import { afterEach, describe, expect, it } from "vitest";
import { useHost } from "../bridge";
import { FakeHost } from "../bridge/fake";
import { removeTag } from "./tags";

afterEach(() => useHost(null));

describe("taking a tag off an asset", () => {
  const tags = [
    { name: "猫", source: "manual" },
    { name: "海边", source: "manual" },
    { name: "风景", source: "auto" },
    { name: "夕阳", source: "auto" },
  ];
  it.each([
    ["a tag of one's own", "海边", "manual", ["猫"]],
    ["a discovered tag, leaving the others of its source", "风景", "auto", ["夕阳"]],
  ] as const)("%s", async (_, name, source, left) => {
    const host = new FakeHost().on("list_asset_tags", () => tags).on("set_asset_tags", () => null);
    useHost(host);
    await removeTag("a1", name, source);
    expect(host.callsOf("set_asset_tags").map((c) => c.args)).toEqual([{ assetId: "a1", names: left, source }]);
  });
});
