import { afterEach, describe, expect, it } from "vitest";
import { useHost } from "../bridge";
import { FakeHost } from "../bridge/fake";
import { captureSourceImage, lastAddress, sourceBrowser } from "./data";

const bounds = { x: 10, y: 20, width: 300, height: 200 };

describe("the source browser's calls", () => {
  afterEach(() => useHost(null));

  const cases: { name: string; call: () => Promise<unknown>; cmd: string; args: Record<string, unknown> }[] = [
    { name: "open", call: () => sourceBrowser.open("https://a.test/", bounds), cmd: "open_source_browser", args: { url: "https://a.test/", bounds } },
    { name: "navigate", call: () => sourceBrowser.navigate("https://b.test/"), cmd: "navigate_source_browser", args: { url: "https://b.test/" } },
    { name: "resize keeps the view shown", call: () => sourceBrowser.resize(bounds), cmd: "resize_source_browser", args: { bounds, visible: true } },
    { name: "hide", call: () => sourceBrowser.hide(), cmd: "hide_source_browser", args: {} },
    { name: "reload", call: () => sourceBrowser.reload(), cmd: "reload_source_browser", args: {} },
    { name: "stop", call: () => sourceBrowser.stop(), cmd: "stop_source_browser", args: {} },
    { name: "back", call: () => sourceBrowser.back(), cmd: "source_browser_back", args: {} },
    { name: "forward", call: () => sourceBrowser.forward(), cmd: "source_browser_forward", args: {} },
    {
      name: "capture into the library",
      call: () => captureSourceImage({ imageUrl: "https://img.test/a.png", pageUrl: "https://a.test/" }),
      cmd: "capture_source_browser_image",
      args: { imageUrl: "https://img.test/a.png", pageUrl: "https://a.test/", projectId: null },
    },
    {
      name: "capture into a project",
      call: () => captureSourceImage({ imageUrl: "https://img.test/a.png", pageUrl: "https://a.test/" }, "p1"),
      cmd: "capture_source_browser_image",
      args: { imageUrl: "https://img.test/a.png", pageUrl: "https://a.test/", projectId: "p1" },
    },
  ];
  it.each(cases)("$name", async ({ call, cmd, args }) => {
    const host = new FakeHost().on(cmd, () => null);
    useHost(host);
    await call();
    expect(host.callsOf(cmd).map((c) => c.args)).toEqual([args]);
  });

  it("passes the back end's refusal on as it is", async () => {
    useHost(new FakeHost().on("navigate_source_browser", () => {
      throw "素材发现只允许打开不含登录凭据的 HTTP(S) 来源网页";
    }));
    await expect(sourceBrowser.navigate("ftp://x.test/")).rejects.toThrow("素材发现只允许打开不含登录凭据的 HTTP(S) 来源网页");
  });
});

describe("the address kept across visits", () => {
  afterEach(() => localStorage.clear());

  it("is nothing at first and the last one set afterwards", () => {
    localStorage.clear();
    expect(lastAddress.get()).toBeNull();
    lastAddress.set("https://a.test/");
    lastAddress.set("https://b.test/");
    expect(lastAddress.get()).toBe("https://b.test/");
  });
});
