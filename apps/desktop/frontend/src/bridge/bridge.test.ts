import { afterEach, describe, expect, it } from "vitest";
import { assetUrl, BridgeError, invoke, invokeBytes, listen, openDialog, useHost } from "./index";
import { FakeHost } from "./fake";

afterEach(() => useHost(null));

function withHost(): FakeHost {
  const h = new FakeHost();
  useHost(h);
  return h;
}

describe("invoke", () => {
  it("sends the command's arguments and resolves with its answer", async () => {
    const h = withHost().on("count_assets", (a) => (a.projectId === "p1" ? 7 : -1));
    await expect(invoke("count_assets", { projectId: "p1" })).resolves.toBe(7);
    expect(h.calls).toEqual([{ cmd: "count_assets", args: { projectId: "p1" }, bytes: undefined }]);
  });

  it("sends an empty object for a command without arguments", async () => {
    const h = withHost().on("list_folders", () => []);
    await invoke("list_folders");
    expect(h.calls[0].args).toEqual({});
  });

  it.each([
    ["a string is the back end's text", "未知删除模式: Delete", "未知删除模式: Delete"],
    ["an Error gives its message", new Error("bridge closed"), "bridge closed"],
    ["an object with a message gives it", { message: "db: locked" }, "db: locked"],
    ["anything else is written as JSON", { code: 3 }, '{"code":3}'],
  ])("fails with a BridgeError: %s", async (_name, reason, text) => {
    withHost().on("delete_asset_with_mode", () => {
      throw reason;
    });
    const err = await invoke("delete_asset_with_mode", { id: "a", mode: "Delete" }).catch((e: unknown) => e);
    expect(err).toBeInstanceOf(BridgeError);
    expect((err as BridgeError).message).toBe(text);
    expect((err as BridgeError).command).toBe("delete_asset_with_mode");
  });

  it("names the command the back end does not serve", async () => {
    withHost();
    await expect(invoke("ping", { name: "x" })).rejects.toThrow("Command ping not found");
  });

  it("fails clearly outside the program's windows", async () => {
    await expect(invoke("list_folders")).rejects.toBeInstanceOf(BridgeError);
  });
});

describe("invoke with a signal", () => {
  // A handler whose answer the test gives when it likes.
  function pending(h: FakeHost, cmd: string) {
    let answer: (v: unknown) => void = () => {};
    h.on(cmd, () => new Promise((resolve) => (answer = resolve)));
    return (v: unknown) => answer(v);
  }

  it("stops waiting when aborted, with the signal's reason, and drops the late answer", async () => {
    const h = withHost();
    const answer = pending(h, "search_assets");
    const c = new AbortController();
    const call = invoke("search_assets", { query: "猫" }, { signal: c.signal });
    await Promise.resolve();
    c.abort();
    const err = await call.catch((e: unknown) => e);
    expect(err).toBeInstanceOf(DOMException);
    expect((err as DOMException).name).toBe("AbortError");
    answer([]);
    expect(h.callsOf("search_assets")).toHaveLength(1);
  });

  it("sends nothing when the signal was aborted before the call", async () => {
    const h = withHost().on("count_assets", () => 1);
    const c = new AbortController();
    c.abort(new Error("superseded"));
    await expect(invoke("count_assets", {}, { signal: c.signal })).rejects.toThrow("superseded");
    expect(h.calls).toHaveLength(0);
  });

  it.each([
    ["an answer", () => 5, (r: Promise<unknown>) => expect(r).resolves.toBe(5)],
    ["a failure", () => { throw "db: locked"; }, (r: Promise<unknown>) => expect(r).rejects.toBeInstanceOf(BridgeError)],
  ])("settles with %s given before an abort, and lets go of the signal", async (_n, handler, check) => {
    withHost().on("count_assets", handler);
    const c = new AbortController();
    let listeners = 0;
    const add = c.signal.addEventListener.bind(c.signal);
    const remove = c.signal.removeEventListener.bind(c.signal);
    c.signal.addEventListener = ((...a: Parameters<typeof add>) => (listeners++, add(...a))) as typeof add;
    c.signal.removeEventListener = ((...a: Parameters<typeof remove>) => (listeners--, remove(...a))) as typeof remove;
    await check(invoke("count_assets", {}, { signal: c.signal }));
    c.abort();
    expect(listeners).toBe(0);
  });
});

describe("invokeBytes", () => {
  it("passes raw bytes and answers an ArrayBuffer", async () => {
    const payload = new Uint8Array([1, 2, 3]);
    const h = withHost().on("video_poster", (_a, bytes) => new Uint8Array(bytes as Uint8Array).reverse().buffer);
    const answer = await invokeBytes("video_poster", { sourcePath: "/x.mp4" }, payload);
    expect([...new Uint8Array(answer)]).toEqual([3, 2, 1]);
    expect(h.calls[0].bytes).toBe(payload);
  });

  it("takes a typed array's own slice of its buffer", async () => {
    const big = new Uint8Array([9, 9, 4, 5, 9]);
    withHost().on("video_poster", () => big.subarray(2, 4));
    const answer = await invokeBytes("video_poster", { sourcePath: "/x.mp4" });
    expect([...new Uint8Array(answer)]).toEqual([4, 5]);
  });

  it("refuses a JSON answer where bytes were expected", async () => {
    withHost().on("video_poster", () => "data:");
    await expect(invokeBytes("video_poster", { sourcePath: "/x.mp4" })).rejects.toThrow("video_poster answered no bytes");
  });
});

describe("listen", () => {
  it("delivers payloads until the returned function stops it", () => {
    const h = withHost();
    const seen: unknown[] = [];
    const stop = listen("library://assets-changed", (p) => seen.push(p));
    h.emit("library://assets-changed", { id: "a" });
    stop();
    h.emit("library://assets-changed", { id: "b" });
    expect(seen).toEqual([{ id: "a" }]);
    expect(h.listenerCount("library://assets-changed")).toBe(0);
  });
});

describe("openDialog", () => {
  it.each([
    ["a cancel is no paths", null, []],
    ["one path", "/a.png", ["/a.png"]],
    ["several paths", ["/a.png", "/b.png"], ["/a.png", "/b.png"]],
  ])("%s", async (_n, answer, paths) => {
    const h = withHost().on("shell.dialog.open", () => answer);
    await expect(openDialog({ multiple: true })).resolves.toEqual(paths);
    expect(h.calls[0].args).toEqual({ options: { multiple: true } });
  });
});

describe("assetUrl", () => {
  it.each([
    ["a plain path", "/home/u/a.png", "lumenarch-asset://localhost/%2Fhome%2Fu%2Fa.png"],
    ["blanks, # and ?", "/p/a b#1?.png", "lumenarch-asset://localhost/%2Fp%2Fa%20b%231%3F.png"],
    ["Chinese", "/图/猫.jpg", "lumenarch-asset://localhost/%2F%E5%9B%BE%2F%E7%8C%AB.jpg"],
  ])("%s", (_n, path, url) => {
    expect(assetUrl(path)).toBe(url);
    expect(decodeURIComponent(url.slice("lumenarch-asset://localhost/".length))).toBe(path);
  });
});
