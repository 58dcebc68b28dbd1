import { createElement } from "react";
import { QueryClient } from "@tanstack/react-query";
import { afterEach, describe, expect, it, vi } from "vitest";
import { EVENT, useHost, type EventName } from "../bridge";
import { refreshAfter } from "../bridge/events";
import { genKeys } from "../generation/data";
import { FakeHost } from "../bridge/fake";
import { cleanup, render } from "../test/render";
import { canvasKeys, placeSettled, ViewSaver, writeView, type ViewValue } from "./data";
import { panelKeys } from "./libraryData";
import type { CanvasNode, CanvasSnapshot, CanvasView } from "./model";
import { emptyCanvas } from "./testing/snapshot";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const vp = (x: number) => ({ x, y: 0, zoom: 1 });

describe("the view's saving", () => {
  function saver() {
    vi.useFakeTimers();
    const s = new ViewSaver(400);
    const written: [number, boolean][] = [];
    const write = (v: { x: number }, flush: boolean) => void written.push([v.x, flush]);
    return { s, written, write };
  }

  it("writes a burst of views once, the last, a moment after it ends", () => {
    const { s, written, write } = saver();
    s.save(vp(1), write);
    vi.advanceTimersByTime(300);
    s.save(vp(2), write);
    vi.advanceTimersByTime(399);
    expect(written).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(written).toEqual([[2, false]]);
  });

  it("waits while the view is busy again, then writes the last view", () => {
    vi.useFakeTimers();
    let busy = false;
    const s = new ViewSaver(400, () => busy);
    const written: number[] = [];
    s.save(vp(1), (v) => void written.push(v.x));
    busy = true;
    vi.advanceTimersByTime(1200);
    expect(written).toEqual([]);
    busy = false;
    vi.advanceTimersByTime(400);
    expect(written).toEqual([1]);
    // Closing while it waits writes it at once.
    s.save(vp(2), (v) => void written.push(v.x));
    busy = true;
    vi.advanceTimersByTime(800);
    s.close((v, flush) => void written.push(flush ? -v.x : v.x));
    expect(written).toEqual([1, -2]);
  });

  it("writes a flush at once, in place of the view still waiting", () => {
    const { s, written, write } = saver();
    s.save(vp(1), write);
    s.save(vp(2), write, true);
    vi.advanceTimersByTime(1000);
    expect(written).toEqual([[2, true]]);
  });

  it.each<[string, (s: ViewSaver, write: (v: { x: number }, f: boolean) => void) => void, [number, boolean][]]>([
    ["nothing saved: nothing", () => {}, []],
    ["only flushes: nothing more", (s, w) => s.save(vp(1), w, true), [[1, true]]],
    ["a view waiting: it, at once", (s, w) => s.save(vp(3), w), [[3, true]]],
    [
      "a view already written: the last again",
      (s, w) => {
        s.save(vp(4), w);
        vi.advanceTimersByTime(400);
      },
      [[4, false], [4, true]],
    ],
  ])("on closing, with %s", (_, before, expected) => {
    const { s, written, write } = saver();
    before(s, write);
    s.close(write);
    vi.advanceTimersByTime(1000);
    expect(written).toEqual(expected);
  });
});

const storedView = (panX: number): CanvasView => ({
  projectId: "p", panX, panY: 0, zoom: 1, sourcePanelWidth: null, activeNodeId: null, focusedThreadId: null,
  viewMode: "canvas", timelineScope: "focused", updatedAt: 2,
});

describe("a view written", () => {
  it.each([
    ["after a pan", false, "project_canvas_view_upsert"],
    ["as the canvas closes", true, "project_canvas_view_flush"],
  ])("%s is kept in the cached canvas as the back end stored it", async (_, flush, cmd) => {
    const host = new FakeHost().on(cmd, (a) => ({ ...storedView(0), panX: Math.round(Number((a.value as ViewValue).panX)) }));
    useHost(host);
    const qc = new QueryClient();
    qc.setQueryData(canvasKeys.snapshot("p"), emptyCanvas("p"));
    await writeView(qc, { projectId: "p", panX: 12.4, panY: 0, zoom: 1, viewMode: "canvas", timelineScope: "focused" }, flush);
    expect(host.calls.map((c) => c.cmd)).toEqual([cmd]);
    expect(qc.getQueryData<CanvasSnapshot>(canvasKeys.snapshot("p"))?.view?.panX).toBe(12);
  });

  it("leaves a canvas that is not cached unread", async () => {
    useHost(new FakeHost().on("project_canvas_view_upsert", () => storedView(5)));
    const qc = new QueryClient();
    await writeView(qc, { projectId: "p", panX: 5, panY: 0, zoom: 1, viewMode: "canvas", timelineScope: "focused" }, false);
    expect(qc.getQueryData(canvasKeys.snapshot("p"))).toBeUndefined();
  });
});

describe("the back end's changes of canvases, through the event table", () => {
  // Canvases kept for their next opening, none shown: as the program's
  // client keeps them, fresh until an event says otherwise.
  function heard() {
    const host = new FakeHost();
    const qc = new QueryClient({ defaultOptions: { queries: { staleTime: Infinity } } });
    for (const key of [
      canvasKeys.snapshot("p"), canvasKeys.snapshot("q"), canvasKeys.assetsOf("p", ["a"]), canvasKeys.assetsOf("q", ["a"]),
      panelKeys.list("p", null, ""), genKeys.history("a", "p"),
    ])
      qc.setQueryData(key, []);
    render(createElement(() => null), { host, client: qc });
    const stale = () =>
      qc.getQueryCache().getAll().filter((q) => q.state.isInvalidated).map((q) => JSON.stringify(q.queryKey)).sort();
    return { host, qc, stale };
  }
  const keyText = (...keys: (readonly unknown[])[]) => keys.map((k) => JSON.stringify(k)).sort();
  const card = { projectId: "p", threadId: "t", jobId: "j", turnKey: "k", status: "done" };

  it.each<[string, EventName, unknown, string[]]>([
    ["a generation's card reads its canvas and the histories again", EVENT.creativeChanged, card,
      keyText(canvasKeys.snapshot("p"), genKeys.history("a", "p"))],
    ["a cloud run's change reads its canvas", EVENT.creativeChanged, { projectId: "q", threadId: "t", runId: "r", status: "running" },
      keyText(canvasKeys.snapshot("q"), genKeys.history("a", "p"))],
    ["a run refused before it had a project reads every canvas", EVENT.creativeChanged, { status: "failed", threadId: "" },
      keyText(canvasKeys.snapshot("p"), canvasKeys.snapshot("q"), genKeys.history("a", "p"))],
    ["a folder imported onto a canvas reads that canvas", EVENT.projectCanvasImported, { projectId: "q" }, keyText(canvasKeys.snapshot("q"))],
    ["a change of the assets reads the cards' pictures and the library panel, not the canvases", EVENT.libraryAssetsChanged, null,
      keyText(canvasKeys.assetsOf("p", ["a"]), canvasKeys.assetsOf("q", ["a"]), panelKeys.list("p", null, ""), genKeys.history("a", "p"))],
  ])("%s", (_, event, payload, expected) => {
    const { host, stale } = heard();
    host.emit(event, payload);
    expect(stale()).toEqual(expected);
  });

  it("refreshes after the page's own change as the event would, for the project it names", async () => {
    const { qc, stale } = heard();
    await refreshAfter(qc, EVENT.projectCanvasImported, { projectId: "p" });
    expect(stale()).toEqual(keyText(canvasKeys.snapshot("p")));
  });
});

describe("the program's own placing", () => {
  it("writes only the settled cards, each where it was settled with the rest of its layout as stored", async () => {
    const node = (id: string): CanvasNode => ({
      id, projectId: "p", threadId: null, kind: "asset", assetId: id, role: "output", payloadJson: "{}",
      x: 0, y: 0, width: 240, height: 180, zIndex: 7, positionLocked: true, hiddenAt: null, createdAt: 1, updatedAt: 1,
    });
    const host = new FakeHost().on("project_canvas_node_update", () => null);
    useHost(host);
    await placeSettled([node("a"), node("b")], new Map([["b", { x: 300, y: 40 }]]));
    expect(host.calls.map((c) => c.args)).toEqual([
      { nodeId: "b", value: { x: 300, y: 40, width: 240, height: 180, zIndex: 7, positionLocked: true } },
    ]);
  });
});
