import { describe, expect, it, vi } from "vitest";
import type { FlowNode } from "./model";
import { FAR_ZOOM, LiveView, centredOn, dotAxis, overviewFrame, viewBox, type MountWindow } from "./liveView";

// Where a flow point lands on the map.
const onMap = (f: ReturnType<typeof overviewFrame>, p: { x: number; y: number }) => ({ x: (p.x - f.origin.x) / f.scale, y: (p.y - f.origin.y) / f.scale });

describe("the overview map's frame", () => {
  const cases = [
    { name: "nodes wider than the view", content: { x: 0, y: 0, w: 4000, h: 1000 }, view: { x: 100, y: 100, w: 800, h: 600 } },
    { name: "the view beside the nodes", content: { x: 0, y: 0, w: 500, h: 500 }, view: { x: 2000, y: -900, w: 800, h: 600 } },
    { name: "no nodes", content: null, view: { x: -50, y: -50, w: 800, h: 600 } },
  ];
  for (const c of cases)
    it(`holds the nodes and the view, centred: ${c.name}`, () => {
      const f = overviewFrame(c.content, c.view, 200, 150);
      const boxes = c.content ? [c.content, c.view] : [c.view];
      const corners = boxes.flatMap((b) => [onMap(f, b), onMap(f, { x: b.x + b.w, y: b.y + b.h })]);
      for (const p of corners) {
        expect(p.x).toBeGreaterThanOrEqual(5.999);
        expect(p.x).toBeLessThanOrEqual(194.001);
        expect(p.y).toBeGreaterThanOrEqual(5.999);
        expect(p.y).toBeLessThanOrEqual(144.001);
      }
      // The longer side fills the map up to its margin; the other is centred.
      const left = Math.min(...corners.map((p) => p.x));
      const right = Math.max(...corners.map((p) => p.x));
      const top = Math.min(...corners.map((p) => p.y));
      const bottom = Math.max(...corners.map((p) => p.y));
      expect(Math.max(right - left - 188, bottom - top - 138)).toBeCloseTo(0, 6);
      expect(left + right).toBeCloseTo(200, 6);
      expect(top + bottom).toBeCloseTo(150, 6);
    });
});

describe("the backdrop's dots", () => {
  const cases = [
    { name: "at zoom 1", offset: 50, zoom: 1, want: { first: 2, step: 24 } },
    { name: "left of the origin", offset: -50, zoom: 1, want: { first: 22, step: 24 } },
    { name: "zoomed out", offset: 13, zoom: 0.5, want: { first: 1, step: 12 } },
    { name: "packed tighter than they are drawn", offset: 0, zoom: 0.2, want: null },
  ];
  for (const c of cases)
    it(c.name, () => {
      const got = dotAxis(c.offset, c.zoom);
      if (c.want === null) expect(got).toBeNull();
      else {
        expect(got!.first).toBeCloseTo(c.want.first, 9);
        expect(got!.step).toBeCloseTo(c.want.step, 9);
      }
    });
});

describe("the view while it moves", () => {
  it("centres a point without changing the zoom", () => {
    const vp = centredOn({ x: 1000, y: -200 }, 0.5, 800, 600);
    const seen = viewBox(vp, 800, 600);
    expect(seen.x + seen.w / 2).toBeCloseTo(1000, 9);
    expect(seen.y + seen.h / 2).toBeCloseTo(-200, 9);
    expect(vp.zoom).toBe(0.5);
  });

  it("is written on the viewport element, turns to plain boxes past the far zoom at once and back once it rests", () => {
    const root = document.createElement("div");
    root.className = "react-flow";
    const viewport = document.createElement("div");
    viewport.className = "react-flow__viewport";
    root.appendChild(viewport);
    document.body.appendChild(root);
    const live = new LiveView();
    live.attach(root);
    live.move({ x: -120.5, y: 40, zoom: FAR_ZOOM });
    expect(viewport.style.transform).toBe("translate(-120.5px,40px) scale(0.25)");
    expect(root.classList.contains("far")).toBe(false);
    live.move({ x: 0, y: 0, zoom: FAR_ZOOM * 0.99 });
    expect(root.classList.contains("far")).toBe(true);
    live.move({ x: 0, y: 0, zoom: 1 });
    expect(root.classList.contains("far")).toBe(true);
    live.rest();
    expect(root.classList.contains("far")).toBe(false);
    live.dispose();
    root.remove();
  });

  it("boxes every card far out and brings back, once it rests, only those in and around the view", async () => {
    const root = document.createElement("div");
    root.className = "react-flow";
    root.innerHTML = `<div class="react-flow__viewport"><div class="react-flow__nodes"></div></div>`;
    const layer = root.querySelector(".react-flow__nodes")!;
    const nodes = [
      { id: "here", x: 100 },
      { id: "beside", x: 1300 },
      { id: "far-away", x: 50000 },
    ].map(({ id, x }) => {
      const el = document.createElement("div");
      el.className = "react-flow__node";
      el.dataset.id = id;
      layer.appendChild(el);
      return { id, position: { x, y: 0 }, width: 240, height: 140, data: {} } as unknown as FlowNode;
    });
    document.body.appendChild(root);
    const live = new LiveView();
    live.attach(root);
    // No layout here: the pane is given its size.
    (live as unknown as { pane: { w: number; h: number } }).pane = { w: 1000, h: 800 };
    live.scene(nodes, []);
    // Far out all are boxes by the flow view's class; coming back, those
    // away from the view are marked to stay boxes.
    const boxed = () => (root.classList.contains("far") ? ["all"] : [...root.querySelectorAll<HTMLElement>("[data-boxed]")].map((e) => e.dataset.id).sort());
    live.move({ x: 0, y: 0, zoom: 0.1 });
    expect(boxed()).toEqual(["all"]);
    live.move({ x: 0, y: 0, zoom: 1 });
    await new Promise((r) => requestAnimationFrame(r));
    expect(boxed()).toEqual(["all"]);
    live.rest();
    await new Promise((r) => requestAnimationFrame(r));
    expect(boxed()).toEqual(["far-away"]);
    live.move({ x: -49800, y: 0, zoom: 1 });
    await new Promise((r) => requestAnimationFrame(r));
    expect(boxed()).toEqual([]);
    // Out again and back where it was: the marks of last time are gone.
    live.move({ x: 0, y: 0, zoom: 0.1 });
    live.move({ x: -49800, y: 0, zoom: 1 });
    live.rest();
    expect(boxed()).toEqual(["beside", "here"]);
    live.dispose();
    root.remove();
  });
});

describe("the cards' hit-testing", () => {
  it("is off while the view moves, and back once it rests or the pointer moves without a button", () => {
    const root = document.createElement("div");
    root.className = "react-flow";
    root.innerHTML = `<div class="react-flow__viewport"></div>`;
    document.body.appendChild(root);
    const live = new LiveView();
    live.attach(root);
    const moving = () => root.classList.contains("moving");
    live.move({ x: 10, y: 0, zoom: 1 });
    expect(moving()).toBe(true);
    // A pan holds the button: the cards stay out of the way.
    root.dispatchEvent(new MouseEvent("pointermove", { buttons: 1 }));
    expect(moving()).toBe(true);
    root.dispatchEvent(new MouseEvent("pointermove", { buttons: 0 }));
    expect(moving()).toBe(false);
    live.move({ x: 20, y: 0, zoom: 0.8 });
    expect(moving()).toBe(true);
    live.rest();
    expect(moving()).toBe(false);
    live.dispose();
    root.remove();
  });

  it("counts a press on the canvas as moving until it is let go", () => {
    const root = document.createElement("div");
    root.className = "react-flow";
    root.innerHTML = `<div class="react-flow__viewport"></div>`;
    document.body.appendChild(root);
    const live = new LiveView();
    live.attach(root);
    live.rest();
    expect(live.isMoving()).toBe(false);
    root.dispatchEvent(new MouseEvent("pointerdown", { bubbles: true }));
    live.rest();
    expect(live.isMoving()).toBe(true);
    window.dispatchEvent(new MouseEvent("pointerup"));
    expect(live.isMoving()).toBe(false);
    live.dispose();
    root.remove();
  });
});

describe("a canvas of few cards", () => {
  it("keeps its cards as cards far out, and only a large one turns to boxes", () => {
    const root = document.createElement("div");
    root.className = "react-flow";
    root.innerHTML = `<div class="react-flow__viewport"></div>`;
    document.body.appendChild(root);
    const few = Array.from({ length: 5 }, (_, i) => ({ id: `n${i}`, position: { x: i * 300, y: 0 }, width: 240, height: 140, data: {} }) as unknown as FlowNode);
    const many = Array.from({ length: 400 }, (_, i) => ({ id: `m${i}`, position: { x: i * 300, y: 0 }, width: 240, height: 140, data: {} }) as unknown as FlowNode);
    const live = new LiveView(300);
    live.attach(root);
    live.scene(few, []);
    live.move({ x: 0, y: 0, zoom: 0.1 });
    live.rest();
    expect(root.classList.contains("far")).toBe(false);
    live.scene(many, []);
    live.move({ x: 0, y: 0, zoom: 0.09 });
    expect(root.classList.contains("far")).toBe(true);
    live.dispose();
    root.remove();
  });
});

describe("the backdrop during a drag", () => {
  const card = (id: string, x: number) => ({ id, position: { x, y: 0 }, width: 240, height: 140, data: {} }) as unknown as FlowNode;
  const nodes = [card("a", 0), card("b", 300), card("out", 5000)];
  const cases = [
    { name: "every card in the page", mounted: nodes, edges: [{ id: "ab", source: "a", target: "b" }], paints: false },
    { name: "an edge between two cards in the page", mounted: nodes.slice(0, 2), edges: [{ id: "ab", source: "a", target: "b" }], paints: false },
    { name: "an edge to a card out of the page", mounted: nodes.slice(0, 2), edges: [{ id: "ao", source: "out", target: "a" }], paints: true },
  ];
  for (const c of cases)
    it(`is painted again only where it draws a dragged card's edge: ${c.name}`, async () => {
      const root = document.createElement("div");
      root.className = "react-flow";
      root.innerHTML = `<div class="react-flow__viewport"></div>`;
      document.body.appendChild(root);
      const live = new LiveView();
      live.attach(root);
      live.scene(nodes, c.edges, c.mounted);
      await new Promise((r) => requestAnimationFrame(r));
      const frames = vi.spyOn(window, "requestAnimationFrame");
      live.drag(new Map([["a", { x: 10, y: 10 }]]));
      expect(frames.mock.calls.length > 0).toBe(c.paints);
      frames.mockRestore();
      live.dispose();
      root.remove();
    });
});

describe("the cards in the page", () => {
  it("change once the view rests, never while it moves", () => {
    const root = document.createElement("div");
    root.className = "react-flow";
    root.innerHTML = `<div class="react-flow__viewport"></div>`;
    document.body.appendChild(root);
    const live = new LiveView();
    const windows: unknown[] = [];
    live.onWindow = (w) => windows.push(w);
    live.attach(root);
    (live as unknown as { pane: { w: number; h: number } }).pane = { w: 1000, h: 800 };
    live.rest();
    const first = windows.length;
    expect(first).toBeGreaterThan(0);
    // A pan far past the window, and a zoom: nothing is mounted on the way.
    for (let k = 1; k <= 20; k++) live.move({ x: -k * 300, y: 0, zoom: 1 });
    live.move({ x: -6000, y: 0, zoom: 0.5 });
    expect(windows.length).toBe(first);
    live.rest();
    expect(windows.length).toBe(first + 1);
    const w = windows[windows.length - 1] as { x: number; y: number; w: number; h: number };
    const seen = viewBox({ x: -6000, y: 0, zoom: 0.5 }, 1000, 800);
    expect(w.x <= seen.x && w.y <= seen.y && w.x + w.w >= seen.x + seen.w && w.y + w.h >= seen.y + seen.h).toBe(true);
    live.dispose();
    root.remove();
  });
});

describe("the backdrop when the view rests", () => {
  it("paints as boxes the new window's cards the page does not hold yet", async () => {
    const rects: number[][] = [];
    const ctx = new Proxy({}, { get: (_, k) => (k === "rect" ? (...a: number[]) => void rects.push(a) : () => {}), set: () => true });
    const real = HTMLCanvasElement.prototype.getContext;
    HTMLCanvasElement.prototype.getContext = (() => ctx) as never;
    const root = document.createElement("div");
    root.className = "react-flow";
    root.innerHTML = `<div class="react-flow__viewport"></div>`;
    document.body.appendChild(root);
    const live = new LiveView();
    const windows: MountWindow[] = [];
    live.onWindow = (w) => windows.push(w);
    live.attach(root);
    live.setBackdrop(document.createElement("canvas"));
    (live as unknown as { pane: { w: number; h: number } }).pane = { w: 1000, h: 800 };
    const card = (id: string, x: number) => ({ id, type: "note", position: { x, y: 100 }, width: 200, height: 100, data: {} }) as unknown as FlowNode;
    const nodes = [card("held", 100), card("new", 500)];
    // The page holds one card, chosen before the view had a window.
    live.scene(nodes, [], nodes.slice(0, 1), windows[windows.length - 1]);
    live.rest();
    rects.length = 0;
    await new Promise((r) => requestAnimationFrame(r));
    // (The dots are small rects of their own.)
    const boxes = () => rects.filter((r) => r[2] === 200);
    expect(boxes()).toEqual([[500, 100, 200, 100]]);
    // Once the page holds the window's cards, none is a box.
    live.scene(nodes, [], nodes, windows[windows.length - 1]);
    rects.length = 0;
    await new Promise((r) => requestAnimationFrame(r));
    expect(boxes()).toEqual([]);
    live.dispose();
    root.remove();
    HTMLCanvasElement.prototype.getContext = real;
  });
});
