import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { useHost } from "../bridge";
import { FakeHost } from "../bridge/fake";
import { refsOf } from "../generation/link";
import { canvasAddress, focusOf, showAssetOnCanvas, withoutFocus } from "./lookup";

beforeEach(() => history.replaceState(null, "", "#/library"));
afterEach(() => useHost(null));

describe("the address of a card on its canvas", () => {
  it.each([
    ["plain ids", "p1", "n1"],
    ["ids with characters an address escapes", "项目 #1", "n/a?b&c"],
  ])("%s come back as they were", (_, projectId, nodeId) => {
    const address = canvasAddress({ projectId, nodeId });
    expect(decodeURIComponent(address.split("?")[0].slice("#/projects/".length))).toBe(projectId);
    expect(focusOf(address)).toBe(nodeId);
    expect(focusOf(withoutFocus(address))).toBeNull();
  });

  it("keeps the references it was opened with once the focus is used", () => {
    const address = "#/projects/p1?refs=a,b&focus=n1";
    expect(withoutFocus(address)).not.toContain("focus");
    expect(refsOf(withoutFocus(address))).toEqual(["a", "b"]);
  });
});

describe("show on canvas", () => {
  it.each([
    ["a picture on one canvas opens it on its card", { projectId: "p1", nodeId: "n1", threadId: null }, null, "#/projects/p1?focus=n1"],
    ["a picture on no canvas says so and stays", null, "not placed", "#/library"],
  ])("%s", async (_, answer, told, address) => {
    useHost(new FakeHost().on("project_canvas_for_asset", () => answer));
    expect(await showAssetOnCanvas("a1", "not placed")).toBe(told);
    expect(location.hash).toBe(address);
  });

  it("passes on the refusal for a picture on several canvases", async () => {
    const refusal = "project canvas: asset a1 belongs to multiple visible canvas nodes; use project id, thread id and node id";
    useHost(new FakeHost().on("project_canvas_for_asset", () => {
      throw refusal;
    }));
    await expect(showAssetOnCanvas("a1", "not placed")).rejects.toThrow(refusal);
    expect(location.hash).toBe("#/library");
  });
});
