import { QueryClient } from "@tanstack/react-query";
import { afterEach, describe, expect, it } from "vitest";
import { useHost } from "../bridge";
import { FakeHost } from "../bridge/fake";
import { keys as libraryKeys } from "../library/data";
import { deleteProfile, extractFromAssets, extractFromFolder, keepValidation, observeAssets, profileKeys, saveDraft, type ObserveProgress } from "./data";
import { BRAND_OBSERVATION, newRule } from "./model";

afterEach(() => useHost(null));

const stale = (qc: QueryClient, key: readonly unknown[]) => qc.getQueryState(key)?.isInvalidated;

describe("brand observations", () => {
  it("asks for each asset in turn, and a failure does not stop the rest", async () => {
    const host = new FakeHost().on("codex_describe_asset", (a) => {
      if (a.assetId === "b") throw "服务不可用";
      return null;
    });
    useHost(host);
    const seen: ObserveProgress[] = [];
    await observeAssets(["a", "b", "c"], (p) => seen.push(p));
    expect(host.callsOf("codex_describe_asset").map((c) => c.args)).toEqual(
      ["a", "b", "c"].map((id) => ({ assetId: id, instruction: BRAND_OBSERVATION, jobId: `brand-${id}` })),
    );
    expect(seen.map((p) => [p.done, p.total, p.failed.length])).toEqual([[0, 3, 0], [1, 3, 0], [2, 3, 1], [3, 3, 1]]);
    expect(seen.at(-1)!.failed).toEqual(["服务不可用"]);
  });
});

describe("extraction", () => {
  const made = { id: "vp1", rules: [] };
  it.each([
    ["on this machine, from the folder alone", false, "visual_profile_extract", { folderId: "f1" }],
    ["in the cloud, naming the assets the user saw", true, "visual_profile_cloud_extract", { folderId: "f1", expectedAssetIds: ["a1", "a2"] }],
  ] as const)("%s", async (_, cloud, cmd, args) => {
    const host = new FakeHost().on(cmd, () => made);
    useHost(host);
    expect(await extractFromFolder("f1", cloud, ["a1", "a2"])).toEqual(made);
    expect(host.calls.map((c) => [c.cmd, c.args])).toEqual([[cmd, args]]);
  });

  it("from assets: the same set in any order is the same source, the name trimmed", async () => {
    const host = new FakeHost().on("visual_profile_extract_inputs", () => made);
    useHost(host);
    await extractFromAssets(["b", "a"], "  海边  ", "暖色");
    await extractFromAssets(["a", "b"], "海边", "");
    const [x, y] = host.callsOf("visual_profile_extract_inputs").map((c) => c.args);
    expect(x).toMatchObject({ name: "海边", assetIds: ["b", "a"], requirements: "暖色" });
    expect(x.scopeKey).toBe(y.scopeKey);
  });
});

describe("changes made here", () => {
  it("saves a draft's rules without ids, values trimmed", async () => {
    const host = new FakeHost().on("visual_profile_update_draft", () => ({ id: "vp1", rules: [] }));
    useHost(host);
    await saveDraft("vp1", [{ ...newRule("light"), id: "r1", value: " 柔光 " }]);
    const [sent] = host.callsOf("visual_profile_update_draft").map((c) => c.args);
    expect(sent.profileId).toBe("vp1");
    expect(sent.rules).toEqual([expect.objectContaining({ category: "light", value: "柔光" })]);
    expect((sent.rules as object[])[0]).not.toHaveProperty("id");
  });

  it("a deleted profile leaves the cache and the list is read again", async () => {
    useHost(new FakeHost().on("visual_profile_delete", () => null));
    const qc = new QueryClient();
    qc.setQueryData(profileKeys.profile("vp1"), { id: "vp1" });
    qc.setQueryData(profileKeys.profile("vp2"), { id: "vp2" });
    qc.setQueryData(profileKeys.list, []);
    await deleteProfile(qc, "vp1");
    expect(qc.getQueryState(profileKeys.profile("vp1"))).toBeUndefined();
    expect(qc.getQueryData(profileKeys.profile("vp2"))).toEqual({ id: "vp2" });
    expect(stale(qc, profileKeys.list)).toBe(true);
  });

  it("a kept validation image reads the profile and the library's views again", async () => {
    const host = new FakeHost().on("visual_profile_confirm_validation", () => ({ name: "验证图" }));
    useHost(host);
    const qc = new QueryClient();
    for (const k of [profileKeys.profile("vp1"), profileKeys.profile("vp2"), libraryKeys.count]) qc.setQueryData(k, {});
    expect(await keepValidation(qc, "vp1", "/tmp/v.png")).toEqual({ name: "验证图" });
    expect(host.callsOf("visual_profile_confirm_validation")[0].args).toEqual({ profileId: "vp1", imagePath: "/tmp/v.png" });
    expect([stale(qc, profileKeys.profile("vp1")), stale(qc, libraryKeys.count), stale(qc, profileKeys.profile("vp2"))]).toEqual([true, true, false]);
  });
});
