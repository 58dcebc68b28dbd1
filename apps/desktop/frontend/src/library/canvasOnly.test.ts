import { afterEach, describe, expect, it } from "vitest";
import { useHost } from "../bridge";
import { FakeHost } from "../bridge/fake";
import { asset } from "../bridge/fakeLibrary";
import type { CanvasNode } from "../canvas/model";
import { canvasNode } from "../canvas/testing/snapshot";
import { canvasAssetIds, loadCanvasAssets, mayToggle, setLibraryVisibility } from "./canvasOnly";

afterEach(() => useHost(null));

const node = (id: string, over: Partial<CanvasNode>) => canvasNode(id, { projectId: "P", kind: "asset", ...over });

describe("the pictures on a canvas", () => {
  it("takes the visible picture cards, newest first, each asset once", () => {
    const nodes = [
      node("n1", { assetId: "old", createdAt: 1 }),
      node("n2", { assetId: "new", createdAt: 3 }),
      node("n3", { assetId: "old", createdAt: 2 }),
      node("n4", { assetId: "gone", createdAt: 9, hiddenAt: 10 }),
      node("n5", { kind: "note", assetId: "note-asset", createdAt: 9 } as Partial<CanvasNode>),
      node("n6", { assetId: null, createdAt: 9 }),
    ];
    expect(canvasAssetIds({ nodes })).toEqual(["new", "old"]);
  });

  it("reads the records of the cards in the cards' order, and none for a project without a canvas", async () => {
    const host = new FakeHost()
      .on("project_canvas_get", (a) => {
        if (a.projectId === "none") throw "not found: project canvas none";
        return { nodes: [node("n1", { assetId: "a", createdAt: 1 }), node("n2", { assetId: "b", createdAt: 2 }), node("n3", { assetId: "deleted", createdAt: 3 })] };
      })
      .on("get_assets_by_ids", (a) => [asset("a"), asset("b", { library_hidden: true })].filter((x) => (a.assetIds as string[]).includes(x.id)));
    useHost(host);
    expect((await loadCanvasAssets("P")).map((a) => [a.id, a.library_hidden])).toEqual([["b", true], ["a", false]]);
    expect(await loadCanvasAssets("none")).toEqual([]);
    host.on("project_canvas_get", () => {
      throw "db: disk I/O error";
    });
    await expect(loadCanvasAssets("P")).rejects.toThrow("db: disk I/O error");
  });
});

describe("showing a canvas picture in the library", () => {
  it.each([
    ["a stored picture", asset("a"), true],
    ["a picture with an upper-case extension", asset("a", { ext: "JPG" }), true],
    ["a video", asset("v", { ext: "mp4" }), false],
    ["a picture without a stored file", asset("s", { store_path: null }), false],
    ["a file outside the library", asset("e", { source: "external" }), false],
  ])("is offered for %s: %s", (_n, a, offered) => {
    expect(mayToggle(a)).toBe(offered);
  });

  it("asks for each asset and tells each refusal with the asset's name", async () => {
    const host = new FakeHost().on("set_canvas_asset_library_visibility", (a) => {
      if (a.assetId === "b") throw "请先将图片放到当前画布，再调整素材库归属";
      return null;
    });
    useHost(host);
    const failures = await setLibraryVisibility("P", [asset("a"), asset("b", { name: "海报" }), asset("c")], true);
    expect(host.callsOf("set_canvas_asset_library_visibility").map((c) => c.args)).toEqual(
      ["a", "b", "c"].map((assetId) => ({ projectId: "P", assetId, visible: true })),
    );
    expect(failures).toEqual([{ name: "海报", error: "请先将图片放到当前画布，再调整素材库归属" }]);
  });
});
