import { afterEach, describe, expect, it } from "vitest";
import { useHost } from "../bridge";
import { FakeHost } from "../bridge/fake";
import { asset } from "../bridge/fakeLibrary";
import { mayToggle, setLibraryVisibility } from "./canvasOnly";

afterEach(() => useHost(null));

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
