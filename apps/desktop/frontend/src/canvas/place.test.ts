import { beforeEach, describe, expect, it } from "vitest";
import { useHost } from "../bridge";
import { FakeHost } from "../bridge/fake";
import { asset } from "../bridge/fakeLibrary";
import { historyOf } from "./editor/history";
import { FakeCanvas } from "./editor/fakeCanvas";
import { canvasNode, emptyCanvas } from "./testing/snapshot";
import { placeOnCanvas } from "./place";

let host: FakeHost;
beforeEach(() => {
  host = new FakeHost();
  useHost(host);
  host.on("get_assets_by_ids", (a) => (a.assetIds as string[]).map((id) => asset(id, { width: 400, height: 300 })));
});

const card = (id: string, x: number, y: number) => canvasNode(id, { projectId: "elsewhere", x, y });

describe("pictures placed on another project's canvas", () => {
  it("land as cards beside what it holds, and its Ctrl+Z takes them back", async () => {
    const back = new FakeCanvas({ ...emptyCanvas("elsewhere"), nodes: [card("a", 0, 0), card("b", 300, 200)] }).serve(host);
    const made = await placeOnCanvas("elsewhere", ["pic1", "pic2"]);
    const nodes = back.get("elsewhere").nodes.filter((n) => made.includes(n.id));
    expect(nodes.map((n) => [n.kind, n.assetId, n.role])).toEqual([
      ["asset", "pic1", "reference"],
      ["asset", "pic2", "reference"],
    ]);
    // Right of the rightmost card, level with the top one, side by side.
    expect(nodes[0].x).toBeGreaterThanOrEqual(500);
    expect(nodes[0].y).toBe(0);
    expect(nodes[1].x).toBeGreaterThan(nodes[0].x + nodes[0].width);
    await historyOf("elsewhere").undo();
    expect(back.get("elsewhere").nodes.map((n) => n.id)).toEqual(["a", "b"]);
  });

  it("makes the canvas of a project that has none yet", async () => {
    const back = new FakeCanvas().serve(host);
    host.on("project_canvas_get", (a) => back.get(String(a.projectId)));
    host.on("project_canvas_ensure", (a) => {
      back.canvases.set(String(a.projectId), emptyCanvas(String(a.projectId)));
      return back.get(String(a.projectId)).canvas;
    });
    const made = await placeOnCanvas("fresh", ["pic1"]);
    expect(back.get("fresh").nodes.map((n) => n.id)).toEqual(made);
  });
});
