import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeHost } from "../bridge/fake";
import { asset } from "../bridge/fakeLibrary";
import { cleanup, render, unmount, until } from "../test/render";
import { closeAnnotation, openAnnotation } from "./data";
import { AnnotationHost } from "./Editor";

// The picture is 400 × 300; the stage has no size here, so a pointer's
// place is the picture's pixel.
const SIZE = { naturalWidth: 400, naturalHeight: 300 };

beforeEach(() => {
  localStorage.clear();
  // The saved picture is drawn on a canvas the test page cannot paint.
  vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(
    new Proxy({}, { get: (_, k) => (k === "canvas" ? undefined : () => {}), set: () => true }) as unknown as CanvasRenderingContext2D,
  );
  vi.spyOn(HTMLCanvasElement.prototype, "toDataURL").mockReturnValue("data:image/png;base64,AA==");
});
afterEach(() => {
  act(() => closeAnnotation());
  cleanup();
  vi.restoreAllMocks();
});

function start(opts: { root?: string; refuse?: boolean } = {}) {
  const h = new FakeHost()
    .on("library_root", () => opts.root ?? "/home/me/素材库")
    .on("read_image_data_url", () => "data:image/png;base64,AA==")
    .on("save_annotated_image", () => {
      if (opts.refuse) throw "磁盘已满";
      return asset("made", { name: "海港-标注.png" });
    });
  render(<AnnotationHost />, { host: h });
  return h;
}

// Opens the editor on the picture and waits until it can be drawn on.
async function open(id = "a1") {
  act(() => openAnnotation(asset(id, { name: "海港.png", store_path: `/lib/${id}.png` })));
  const img = await until(() => document.querySelector<HTMLImageElement>("[data-annotate-sheet] img"), "the picture");
  Object.defineProperties(img, { naturalWidth: { value: SIZE.naturalWidth }, naturalHeight: { value: SIZE.naturalHeight } });
  act(() => img.dispatchEvent(new Event("load")));
  await until(() => document.querySelector("[data-annotate-sheet][data-ready] svg"), "the sheet");
}

const marks = () => Number(document.querySelector<HTMLElement>("[data-annotate]")?.dataset.marks ?? -1);
const press = (selector: string) => act(() => document.querySelector<HTMLButtonElement>(selector)!.click());
const drafts = () => Object.keys(localStorage).filter((k) => k.startsWith("lumenarch.draft."));

function drawArrow() {
  const svg = document.querySelector<SVGSVGElement>("[data-annotate-sheet] svg")!;
  svg.setPointerCapture ??= () => {};
  const at = (type: string, x: number, y: number) => svg.dispatchEvent(new PointerEvent(type, { bubbles: true, button: 0, clientX: x, clientY: y, pointerId: 1 }));
  act(() => at("pointerdown", 20, 20));
  act(() => at("pointermove", 120, 90));
  act(() => at("pointerup", 200, 150));
}

describe("the marks of a picture not saved yet", () => {
  it("come back when the editor opens again on the same picture, and can be thrown away", async () => {
    start();
    await open();
    drawArrow();
    expect(marks()).toBe(1);
    await until(() => drafts().length === 1, "the draft written");
    unmount();
    act(() => closeAnnotation());

    start();
    await open();
    expect(marks()).toBe(1);
    expect(document.querySelector("[data-draft-restored]")?.textContent).toContain("1 个标记");
    press("[data-action=discard-draft]");
    expect(marks()).toBe(0);
    expect(drafts()).toEqual([]);
  });

  it("are another picture's or another library's never", async () => {
    start();
    await open("a1");
    drawArrow();
    unmount();
    act(() => closeAnnotation());

    start();
    await open("a2");
    expect(marks()).toBe(0);
    unmount();
    act(() => closeAnnotation());
    start({ root: "/mnt/另一个素材库" });
    await open("a1");
    expect(marks()).toBe(0);
  });

  const closed = () => !document.querySelector("[data-annotate]");
  const ends = [
    { name: "saved as a new asset", refuse: false, end: () => press("[data-action=annotate-save]"), settled: closed, kept: false },
    { name: "refused by the back end", refuse: true, end: () => press("[data-action=annotate-save]"), settled: () => document.querySelector(".annotate-notice.error") && marks() === 1, kept: true },
    { name: "given up and the giving up confirmed", refuse: false, end: () => (press("[data-action=annotate-cancel]"), press("[data-action=annotate-discard]")), settled: closed, kept: false },
    { name: "given up, then drawn on", refuse: false, end: () => (press("[data-action=annotate-cancel]"), press("[data-action=annotate-keep]")), settled: () => marks() === 1, kept: true },
  ];
  it.each(ends)("are dropped or kept as the editor is $name", async ({ refuse, end, settled, kept }) => {
    start({ refuse });
    await open();
    drawArrow();
    end();
    await until(settled, "the editor's answer");
    unmount();
    act(() => closeAnnotation());

    start();
    await open();
    expect(marks()).toBe(kept ? 1 : 0);
  });
});

describe("the picture to draw on", () => {
  const opened = () => act(() => openAnnotation(asset("a1", { name: "海港.png", store_path: "/lib/a1.png" })));
  const img = () => until(() => document.querySelector<HTMLImageElement>("[data-annotate-sheet] img"), "the picture");

  it("counts when it was decoded before its load event reached the page", async () => {
    vi.spyOn(HTMLImageElement.prototype, "complete", "get").mockReturnValue(true);
    vi.spyOn(HTMLImageElement.prototype, "naturalWidth", "get").mockReturnValue(SIZE.naturalWidth);
    vi.spyOn(HTMLImageElement.prototype, "naturalHeight", "get").mockReturnValue(SIZE.naturalHeight);
    start();
    opened();
    const sheet = await until(() => document.querySelector("[data-annotate-sheet][data-ready] svg"), "the sheet");
    expect(sheet.getAttribute("viewBox")).toBe("0 0 400 300");
    // The late load event neither starts it again nor drops the marks.
    drawArrow();
    act(() => document.querySelector("[data-annotate-sheet] img")!.dispatchEvent(new Event("load")));
    expect(marks()).toBe(1);
  });

  it("that cannot be decoded says so instead of waiting for ever", async () => {
    start();
    opened();
    const el = await img();
    act(() => el.dispatchEvent(new Event("error")));
    const alert = await until(() => document.querySelector("[data-annotate] [role=alert]"), "the error");
    expect(alert.textContent).toBe("这张图片无法显示，不能在上面标注。");
    expect(document.querySelector("[data-annotate-sheet]")).toBeNull();
  });
});
