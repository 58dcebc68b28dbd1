import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { FakeHost } from "../bridge/fake";
import { cleanup, render, until } from "../test/render";
import { Layers } from "./Layers";
import type { LayerWorkspace } from "./model";
import { PNG, titled, workspaceHost } from "./testing/workspace";

// Drawing is stood in for (__mocks__/render.ts): the test page has no 2D canvas.
vi.mock("./render");

beforeEach(() => {
  vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(1000);
  vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(700);
  history.replaceState(null, "", "/index.html#/layers?asset=A");
});

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

// Opens the editor on asset A, whose workspace is `stored`, with the back
// end's answers to the cloud and export commands.
async function open(stored: LayerWorkspace | null, answers: Record<string, (args: Record<string, unknown>) => unknown>) {
  const host = workspaceHost(stored)
    .on("layer_fonts", () => ["Arial", "PingFang SC"])
    .on("cloud_auth_snapshot", () => ({ cloud_available: true, logged_in: true, user_id: "u1", reason: null }));
  for (const [cmd, f] of Object.entries(answers)) host.on(cmd, f);
  render(<Layers />, { host });
  await until(() => document.querySelector("[data-layers-editor]"), "the editor");
  return host;
}

const saved = (host: FakeHost) => host.callsOf("layer_workspace_save").map((c) => c.args.workspace as LayerWorkspace);
const click = (sel: string) => act(() => (document.querySelector(sel) as HTMLButtonElement).click());
const rows = () => [...document.querySelectorAll(".layers-list li .name")].map((n) => n.textContent);
const layerResult = { layers: [{ name: "天空", x: 0, y: 0, width: 40, height: 15, dataUrl: PNG }, { name: "人物", x: 10, y: 10, width: 10, height: 20, dataUrl: PNG }] };

describe("splitting into layers", () => {
  it("keeps the request in the workspace before sending it, and places the layers it gets", async () => {
    const host = await open({ document: titled() }, {
      layer_cloud_request: () => ({ status: "succeeded", layer_result: layerResult }),
    });
    click('[data-action="split"]');
    await until(() => rows().length === 4, "the split layers");
    const [first, last] = [saved(host)[0], saved(host).at(-1)!];
    const request = host.callsOf("layer_cloud_request")[0].args.request as Record<string, unknown>;
    expect(first.pending).toEqual({ request, userId: "u1", sourceLayer: "t" });
    expect(request).toMatchObject({ service: "image_layer_decompose", image: { mime: "image/png", base64: "UE5HIQ==" } });
    expect(last.pending).toBeNull();
    expect(last.document!.layers.map((l) => [l.name, l.visible])).toEqual([["底图", true], ["标题", false], ["天空", true], ["人物", true]]);
  });

  it("fetches a job of an earlier session by its key instead of sending it again", async () => {
    const request = { service: "image_layer_decompose", idempotency_key: "k-1", image: { mime: "image/png", base64: "" } };
    const host = await open({ document: titled(), pending: { request, userId: "u1", sourceLayer: "bg" } }, {
      layer_cloud_request: () => ({ status: "succeeded", layer_result: layerResult }),
    });
    await until(() => rows().length === 4, "the fetched layers");
    expect(host.callsOf("layer_cloud_request").map((c) => c.args.request)).toEqual([{ action: "get_by_key", idempotency_key: "k-1" }]);
    expect(saved(host).at(-1)!.pending).toBeNull();
  });

  it.each([
    ["a refusal with the service's text", { status: "rejected", error: { message: "积分不足" } }, "积分不足"],
    ["a job the service no longer knows", { status: "not_found" }, "云端找不到这个任务了"],
  ])("ends on %s, shown and forgotten", async (_n, answer, text) => {
    const host = await open({ document: titled() }, { layer_cloud_request: () => answer });
    click('[data-action="split"]');
    const shown = await until(() => document.querySelector("[data-error]"), "the error");
    expect(shown.textContent).toBe(text);
    expect(saved(host).at(-1)!.pending).toBeNull();
    expect(rows()).toHaveLength(2);
  });
});

describe("reading the text of a layer", () => {
  it("turns the selected layer into a text layer with what was read", async () => {
    const host = await open({ document: titled() }, {
      layer_text_request: () => ({ status: "succeeded", text: '{"text":"夏日特惠","color":"#FF3300","bold":true,"alignment":"center"}' }),
    });
    click('[data-action="read-text"]');
    await until(() => document.querySelector("[data-text-props]"), "the text layer");
    const [first, last] = [saved(host)[0], saved(host).at(-1)!];
    expect(first.textPending).toMatchObject({ layerId: "t", userId: "u1", image: { mime: "image/jpeg", base64: "SlBFRw==" } });
    expect(host.callsOf("layer_text_request")[0].args.request).toMatchObject({ action: "create", idempotency_key: first.textPending!.idempotencyKey });
    expect(last.textPending).toBeNull();
    expect(last.document!.layers[1].text).toMatchObject({ content: "夏日特惠", color: "#FF3300", bold: true, align: "center", fontFamily: "Arial", boxWidth: 20 });
  });
});

describe("exports", () => {
  it("shows the Illustrator refusal as the back end words it", async () => {
    await open({ document: titled() }, {
      layer_export_ai: () => {
        throw "AI 导出目前需要 Windows 本机安装 Adobe Illustrator；也可导出 PSD 后在 Illustrator 中打开";
      },
    });
    click('[data-action="ai"]');
    const shown = await until(() => document.querySelector("[data-error]"), "the refusal");
    expect(shown.textContent).toBe("AI 导出目前需要 Windows 本机安装 Adobe Illustrator；也可导出 PSD 后在 Illustrator 中打开");
  });
});

describe("leaving the editor", () => {
  const leave = () => click('[data-action="leave"]');
  const remove = (name: string) => {
    const row = [...document.querySelectorAll(".layers-list li")].find((li) => li.querySelector(".name")?.textContent === name)!;
    act(() => row.querySelector<HTMLButtonElement>('button[aria-label="删除图层"], button[title="删除图层"]')!.click());
  };

  it("stays with the edits and the back end's words when the save is refused", async () => {
    const host = await open({ document: titled() }, {
      layer_workspace_save: () => {
        throw "io: No space left on device (os error 28)";
      },
    });
    remove("标题");
    expect(rows()).toEqual(["底图"]);
    leave();
    const shown = await until(() => document.querySelector("[data-error]"), "the refusal");
    expect(shown.textContent).toBe("io: No space left on device (os error 28)");
    expect(location.hash).toBe("#/layers?asset=A");
    expect(rows()).toEqual(["底图"]);
    expect(document.querySelector("[data-layers-editor]")!.hasAttribute("data-dirty")).toBe(true);
    expect(host.callsOf("layer_workspace_save")).toHaveLength(1);
  });

  it("goes back to the library once the edits are saved", async () => {
    const host = await open({ document: titled() }, {});
    remove("标题");
    leave();
    await until(() => location.hash === "#/library", "the library");
    expect(saved(host).map((w) => w.document!.layers.map((l) => l.name))).toEqual([["底图"]]);
  });
});
