import { QueryClient } from "@tanstack/react-query";
import { afterEach, describe, expect, it, vi } from "vitest";
import { useHost } from "../bridge";
import { FakeHost } from "../bridge/fake";
import { keys as libraryKeys } from "../library/data";
import { m } from "../messages";
import { cancelJob, exportToLibrary, fetchJob, layerKeys, openWorkspace, saveWorkspace, userId, type Job } from "./data";
import type { SplitPending, TextPending } from "./model";
import { titled, workspaceHost } from "./testing/workspace";

// Drawing is stood in for (__mocks__/render.ts): the test page has no 2D canvas.
vi.mock("./render");

const split: SplitPending = { request: { action: "create", idempotency_key: "k-split" }, userId: "u1", sourceLayer: "t" };
const text: TextPending = { idempotencyKey: "k-text", userId: "u1", layerId: "t", image: { mime: "image/jpeg", base64: "SlBFRw==" } };

function host(stored: unknown, assets?: unknown[]) {
  const h = workspaceHost(stored, assets);
  useHost(h);
  return h;
}

afterEach(() => useHost(null));

describe("opening an asset's workspace", () => {
  it.each<[string, unknown, Job | null]>([
    ["nothing waiting", { document: titled() }, null],
    ["a split waiting is fetched again at once", { document: titled(), pending: split }, { kind: "split", key: "k-split", sourceId: "t", status: "", resumed: true }],
    ["a reading waiting is fetched again at once", { document: titled(), textPending: text }, { kind: "text", key: "k-text", layerId: "t", resumed: true }],
    ["a split without its key is not resumed", { document: titled(), pending: { request: {}, userId: "u1" } }, null],
  ])("%s", async (_, stored, job) => {
    host(stored);
    const o = await openWorkspace("A");
    expect(o.doc.layers.map((l) => l.id)).toEqual(["bg", "t"]);
    expect(o.asset?.name).toBe("海报");
    expect(o.stored).toBe(stored);
    expect(o.job).toEqual(job);
    expect(o.split).toBe(job?.kind === "split" ? split : null);
    expect(o.text).toBe(job?.kind === "text" ? text : null);
  });

  it.each([
    ["an asset that is gone", [], m.layers.missing],
    ["an asset with no stored picture", [{ id: "A", name: "视频", store_path: null }], m.layers.notImage],
  ])("refuses %s when nothing is stored", async (_, assets, message) => {
    host(null, assets);
    await expect(openWorkspace("A")).rejects.toThrow(message);
  });
});

describe("saving", () => {
  it("keeps what the stored workspace held, stores the waiting request and refreshes the recent list", async () => {
    const h = host(null);
    const qc = new QueryClient();
    qc.setQueryData(layerKeys.recentIds, []);
    const ws = await saveWorkspace(qc, "A", { document: titled(), extra: 7, history: [1] }, titled(), { split, text: null });
    expect(h.callsOf("layer_workspace_save").map((c) => c.args)).toEqual([{ assetId: "A", workspace: ws }]);
    expect(ws).toEqual({ document: titled(), extra: 7, pending: split, textPending: null });
    expect(qc.getQueryState(layerKeys.recentIds)?.isInvalidated).toBe(true);
  });

  it("passes the back end's refusal on and refreshes nothing", async () => {
    host(null).on("layer_workspace_save", () => {
      throw "磁盘已满";
    });
    const qc = new QueryClient();
    qc.setQueryData(layerKeys.recentIds, []);
    await expect(saveWorkspace(qc, "A", null, titled(), { split: null, text: null })).rejects.toThrow("磁盘已满");
    expect(qc.getQueryState(layerKeys.recentIds)?.isInvalidated).toBe(false);
  });
});

describe("cloud jobs", () => {
  const splitJob: Job = { kind: "split", key: "k-split", sourceId: "t", status: "" };
  const textJob: Job = { kind: "text", key: "k-text", layerId: "t" };

  it.each([
    ["a split asks the layer service by its key", splitJob, "layer_cloud_request", { status: "running" }, { kind: "running", status: "running" }],
    ["a reading asks the text service by its key", textJob, "layer_text_request", { status: "succeeded", text: "你好" }, { kind: "done", value: { text: "你好", color: null, bold: false, align: "left" } }],
    ["a job the service lost has failed", splitJob, "layer_cloud_request", { status: "not_found" }, { kind: "failed", message: m.layers.jobGone }],
  ] as const)("%s", async (_, job, cmd, answer, state) => {
    const h = new FakeHost().on(cmd, () => answer);
    useHost(h);
    expect(await fetchJob(job)).toEqual(state);
    expect(h.calls.map((c) => [c.cmd, c.args])).toEqual([[cmd, { request: { action: "get_by_key", idempotency_key: job.key } }]]);
  });

  it("cancels a split at the service, and lets a reading go without a call", async () => {
    const h = new FakeHost().on("layer_cloud_request", () => null);
    useHost(h);
    await cancelJob(textJob);
    await cancelJob(splitJob);
    expect(h.calls.map((c) => [c.cmd, c.args])).toEqual([["layer_cloud_request", { request: { action: "cancel", idempotency_key: "k-split" } }]]);
  });

  it.each([
    ["the signed-in user", () => ({ user_id: "u9" }), "u9"],
    ["nobody when signed out", () => null, ""],
    ["nobody when the account cannot be read", () => {
      throw "离线";
    }, ""],
  ])("sends the request for %s", async (_, answer, want) => {
    useHost(new FakeHost().on("cloud_auth_snapshot", answer));
    expect(await userId()).toBe(want);
  });
});

describe("exporting into the library", () => {
  it("sends the flattened picture with the document and refreshes the library's views", async () => {
    const h = new FakeHost().on("layer_export", () => ({ id: "B", name: "海报-图层" }));
    useHost(h);
    const qc = new QueryClient();
    qc.setQueryData(libraryKeys.count, 3);
    expect((await exportToLibrary(qc, "A", titled())).name).toBe("海报-图层");
    expect(h.callsOf("layer_export")[0].args).toEqual({ assetId: "A", document: titled(), dataUrl: "data:image/png;base64,RkxBVA==" });
    await vi.waitFor(() => expect(qc.getQueryState(libraryKeys.count)?.isInvalidated).toBe(true));
  });
});
