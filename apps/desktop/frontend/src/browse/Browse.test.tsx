import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { FakeHost } from "../bridge/fake";
import { cleanup, render, unmount, typeInto, until } from "../test/render";
import { Browse } from "./Browse";
import { SOURCE_EVENTS } from "./data";
import { addressOf } from "./model";
import { SOURCE_DRAG_TYPE, SOURCE_TEXT_PREFIX, sourceImageOf } from "./drop";

const payload = JSON.stringify({ version: 1, imageUrl: "https://img.test/a.png", pageUrl: "https://site.test/p" });
const data = (items: Record<string, string>) => ({ getData: (t: string) => items[t] ?? "" });

describe("the drag payload", () => {
  const cases: { name: string; items: Record<string, string>; found: boolean }[] = [
    { name: "under its own type", items: { [SOURCE_DRAG_TYPE]: payload }, found: true },
    { name: "as prefixed plain text", items: { "text/plain": SOURCE_TEXT_PREFIX + payload }, found: true },
    { name: "plain text without the prefix", items: { "text/plain": payload }, found: false },
    { name: "another version", items: { [SOURCE_DRAG_TYPE]: payload.replace('"version":1', '"version":2') }, found: false },
    { name: "text that is no JSON", items: { "text/plain": SOURCE_TEXT_PREFIX + "{" }, found: false },
  ];
  it.each(cases)("$name", ({ items, found }) => {
    const image = sourceImageOf(data(items));
    expect(image).toEqual(found ? { imageUrl: "https://img.test/a.png", pageUrl: "https://site.test/p" } : null);
  });
});

describe("the address typed", () => {
  const cases: [string, string, string][] = [
    ["a bare host gets https", " example.com/x ", "https://example.com/x"],
    ["a scheme is kept for the back end to judge", "ftp://files.test/", "ftp://files.test/"],
    ["http stays http", "http://a.test", "http://a.test"],
  ];
  it.each(cases)("%s", (_name, typed, url) => expect(addressOf(typed)).toBe(url));
});

describe("the source browser screen", () => {
  let box: HTMLDivElement;
  let host: FakeHost;

  beforeEach(() => {
    localStorage.clear();
    host = new FakeHost()
      .on("list_projects", () => [{ id: "p1", name: "海报" }])
      .on("open_source_browser", ({ url }) => {
        if (String(url).startsWith("ftp:")) throw "素材发现只允许打开不含登录凭据的 HTTP(S) 来源网页";
        return null;
      })
      .on("navigate_source_browser", () => null)
      .on("resize_source_browser", () => null)
      .on("hide_source_browser", () => null)
      .on("source_browser_back", () => null)
      .on("capture_source_browser_image", () => ({ id: "a1", name: "a.png" }));
    box = render(<Browse />, { host });
  });

  afterEach(cleanup);

  async function go(text: string) {
    const input = box.querySelector<HTMLInputElement>("input[aria-label]")!;
    typeInto(input, text);
    await act(async () => input.form!.requestSubmit());
  }

  it("opens the first page in its rectangle, then navigates, and hides when left", async () => {
    await go("site.test");
    await until(() => host.callsOf("open_source_browser").length === 1, "open");
    const opened = host.callsOf("open_source_browser")[0].args;
    expect(opened.url).toBe("https://site.test");
    expect(opened.bounds).toEqual({ x: 0, y: 0, width: 240, height: 180 });
    await until(() => host.callsOf("resize_source_browser").length > 0, "placed");
    await go("https://site.test/2");
    await until(() => host.callsOf("navigate_source_browser").length === 1, "navigate");
    unmount();
    expect(host.callsOf("hide_source_browser")).toHaveLength(1);
  });

  it("shows the back end's refusal of an address as it is", async () => {
    await go("ftp://files.test/");
    await until(() => box.querySelector("[data-notice=error]") !== null, "error");
    expect(box.querySelector("[data-notice=error]")!.textContent).toBe("素材发现只允许打开不含登录凭据的 HTTP(S) 来源网页");
  });

  it("follows the page's title, loading state and requests for new windows", async () => {
    await go("https://site.test/");
    await until(() => host.callsOf("open_source_browser").length === 1, "open");
    act(() => host.emit(SOURCE_EVENTS.status, { url: "https://site.test/next", loading: true }));
    expect(box.querySelector("[data-state=loading]")).not.toBeNull();
    expect(box.querySelector<HTMLInputElement>("input[aria-label]")!.value).toBe("https://site.test/next");
    act(() => host.emit(SOURCE_EVENTS.title, "下一页"));
    act(() => host.emit(SOURCE_EVENTS.status, { url: "https://site.test/next", loading: false }));
    expect(box.querySelector("[data-state=loading]")).toBeNull();
    expect(box.querySelector("[data-title]")!.textContent).toBe("下一页");
    act(() => host.emit(SOURCE_EVENTS.newWindow, "https://site.test/popup"));
    await until(() => host.callsOf("navigate_source_browser").length === 1, "navigate");
    expect(host.callsOf("navigate_source_browser")[0].args).toEqual({ url: "https://site.test/popup" });
  });

  it("goes to the typed address on Enter, once, and not while an input method composes", async () => {
    await go("https://site.test/");
    await until(() => host.callsOf("open_source_browser").length === 1, "open");
    const input = box.querySelector<HTMLInputElement>("input[aria-label]")!;
    typeInto(input, "site.test/typed");
    await act(async () => void input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", isComposing: true, bubbles: true })));
    expect(host.callsOf("navigate_source_browser")).toHaveLength(0);
    await act(async () => void input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true })));
    await until(() => host.callsOf("navigate_source_browser").length > 0, "navigate");
    expect(host.callsOf("navigate_source_browser").map((c) => c.args)).toEqual([{ url: "https://site.test/typed" }]);
  });

  it("offers to stop a page while it loads, and reload once it has", async () => {
    host.on("stop_source_browser", () => null);
    await go("https://site.test/");
    await until(() => host.callsOf("open_source_browser").length === 1, "open");
    act(() => host.emit(SOURCE_EVENTS.status, { url: "https://site.test/slow", loading: true }));
    expect(box.querySelector("[data-action=reload]")).toBeNull();
    await act(async () => box.querySelector<HTMLButtonElement>("[data-action=stop]")!.click());
    expect(host.callsOf("stop_source_browser")).toHaveLength(1);
    act(() => host.emit(SOURCE_EVENTS.status, { url: "https://site.test/", loading: false }));
    expect(box.querySelector("[data-action=stop]")).toBeNull();
    expect(box.querySelector("[data-action=reload]")).not.toBeNull();
  });

  const drops: { name: string; target: string; projectId: string | null; notice: string }[] = [
    { name: "the library", target: "library", projectId: null, notice: "已导入「a.png」到素材库" },
    { name: "a project", target: "project:p1", projectId: "p1", notice: "已导入「a.png」到海报" },
  ];
  it.each(drops)("imports an image dropped on $name", async ({ target, projectId, notice }) => {
    await until(() => box.querySelector(`[data-drop="${target}"]`) !== null, "targets");
    const el = box.querySelector(`[data-drop="${target}"]`)!;
    const drop = new Event("drop", { bubbles: true, cancelable: true }) as Event & { dataTransfer: unknown };
    drop.dataTransfer = { types: ["text/plain"], getData: data({ "text/plain": SOURCE_TEXT_PREFIX + payload }).getData };
    act(() => void el.dispatchEvent(drop));
    await until(() => box.querySelector("[data-notice=done]") !== null, "imported");
    expect(host.callsOf("capture_source_browser_image")[0].args).toEqual({
      imageUrl: "https://img.test/a.png",
      pageUrl: "https://site.test/p",
      projectId,
    });
    expect(box.querySelector("[data-notice=done]")!.textContent).toBe(notice);
  });

  it("keeps a notice on its page and drops it once another page has loaded", async () => {
    act(() => host.emit(SOURCE_EVENTS.status, { url: "https://site.test/p", loading: false }));
    await until(() => box.querySelector('[data-drop="library"]') !== null, "targets");
    const drop = new Event("drop", { bubbles: true, cancelable: true }) as Event & { dataTransfer: unknown };
    drop.dataTransfer = { types: ["text/plain"], getData: data({ "text/plain": SOURCE_TEXT_PREFIX + payload }).getData };
    act(() => void box.querySelector('[data-drop="library"]')!.dispatchEvent(drop));
    await until(() => box.querySelector("[data-notice=done]") !== null, "imported");
    // The same page loading again, and the next one still loading, leave it.
    act(() => host.emit(SOURCE_EVENTS.status, { url: "https://site.test/p", loading: false }));
    act(() => host.emit(SOURCE_EVENTS.status, { url: "https://site.test/next", loading: true }));
    expect(box.querySelector("[data-notice=done]")).not.toBeNull();
    act(() => host.emit(SOURCE_EVENTS.status, { url: "https://site.test/next", loading: false }));
    expect(box.querySelector("[data-notice]")).toBeNull();
    // Going back does not bring it back.
    act(() => host.emit(SOURCE_EVENTS.status, { url: "https://site.test/p", loading: false }));
    expect(box.querySelector("[data-notice]")).toBeNull();
  });
});
