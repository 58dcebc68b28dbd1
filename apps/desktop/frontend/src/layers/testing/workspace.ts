// A stored layer workspace and the back end that holds it, for the editor's
// tests.
import { FakeHost } from "../../bridge/fake";
import type { LayerDocument } from "../model";

export const PNG = "data:image/png;base64,iVBORw0KGgo=";

// A background with a title layer over it.
export const titled = (): LayerDocument => ({
  width: 40,
  height: 30,
  schemaVersion: 1,
  layers: [
    { id: "bg", name: "底图", background: true, visible: true, x: 0, y: 0, width: 40, height: 30, opacity: 1, dataUrl: PNG },
    { id: "t", name: "标题", background: false, visible: true, x: 5, y: 5, width: 20, height: 10, opacity: 1, dataUrl: PNG },
  ],
});

// A back end whose asset A has `stored` as its workspace, and that takes
// every save.
export function workspaceHost(stored: unknown, assets: unknown[] = [{ id: "A", name: "海报", store_path: "/x/a.png" }]): FakeHost {
  return new FakeHost()
    .on("layer_workspace_load", () => stored)
    .on("get_assets_by_ids", () => assets)
    .on("layer_workspace_save", () => null);
}
