import { describe, expect, it } from "vitest";
import { asset } from "../bridge/fakeLibrary";
import { BridgeError } from "../bridge";
import { Posters } from "./posters";

// A back end whose answers the test hands out one by one.
function backEnd() {
  const pending: { path: string; answer(v: string | null): void; fail(text: string): void }[] = [];
  const ask = (path: string) =>
    new Promise<string | null>((resolve, reject) => pending.push({ path, answer: resolve, fail: (t) => reject(new BridgeError("video_poster", t)) }));
  return { ask, pending };
}

const flush = () => new Promise((r) => setTimeout(r, 0));
const video = (id: string) => asset(id, { ext: "mp4", store_path: `/lib/${id}.mp4`, thumb_path: null });

describe("Posters", () => {
  it("asks once per video while a request is under way, and a few at a time", async () => {
    const b = backEnd();
    const p = new Posters(b.ask, 2);
    const [a, c, d] = [video("a"), video("c"), video("d")];
    p.request(a, false);
    p.request(a, false);
    p.request(c, true);
    p.request(d, true);
    expect(b.pending.map((x) => x.path)).toEqual(["/lib/a.mp4", "/lib/c.mp4"]);
    expect(p.get("d")).toEqual({ status: "working" });
    b.pending[0].answer("/lib/thumbs/a.jpg");
    await flush();
    expect(p.get("a")).toMatchObject({ status: "done", path: "/lib/thumbs/a.jpg" });
    // The place freed goes to the one that waited.
    expect(b.pending.map((x) => x.path)).toEqual(["/lib/a.mp4", "/lib/c.mp4", "/lib/d.mp4"]);
  });

  it("asks on its own once, and again whenever the person asks", async () => {
    const b = backEnd();
    const p = new Posters(b.ask);
    const a = video("a");
    p.request(a, true);
    b.pending[0].fail("media: 视频封面提取失败");
    await flush();
    expect(p.get("a")).toEqual({ status: "failed", error: "media: 视频封面提取失败" });
    p.request(a, true);
    expect(b.pending).toHaveLength(1);
    p.request(a, false);
    expect(b.pending).toHaveLength(2);
    b.pending[1].answer("/lib/thumbs/a.jpg");
    await flush();
    expect(p.get("a")).toMatchObject({ status: "done" });
  });

  it("tells a video the library does not hold from a made poster, and tells subscribers", async () => {
    const b = backEnd();
    const p = new Posters(b.ask);
    const seen: string[] = [];
    p.subscribe("a", () => seen.push(p.get("a")!.status));
    p.request(video("a"), false);
    b.pending[0].answer(null);
    await flush();
    expect(seen).toEqual(["working", "failed"]);
    expect(p.get("a")).toMatchObject({ status: "failed", error: "素材库中没有这个视频" });
  });

  it("lets a waiting request go when its tile leaves, keeps one under way, and asks again when it comes back", async () => {
    const b = backEnd();
    const p = new Posters(b.ask, 1);
    const [a, c, d, e] = [video("a"), video("c"), video("d"), video("e")];
    for (const v of [a, c, d, e]) p.request(v, true);
    p.withdraw("a");
    p.withdraw("c");
    p.withdraw("d");
    expect([p.get("a")?.status, p.get("c"), p.get("d")]).toEqual(["working", undefined, undefined]);
    b.pending[0].answer("/lib/thumbs/a.jpg");
    await flush();
    // The next turn is the tile still in sight, not those scrolled past.
    expect(b.pending.map((x) => x.path)).toEqual(["/lib/a.mp4", "/lib/e.mp4"]);
    p.request(c, true);
    b.pending[1].answer("/lib/thumbs/e.jpg");
    await flush();
    expect(b.pending.map((x) => x.path)).toEqual(["/lib/a.mp4", "/lib/e.mp4", "/lib/c.mp4"]);
  });

  it("asks nothing for an asset without a stored file", () => {
    const b = backEnd();
    const p = new Posters(b.ask);
    p.request(asset("x", { ext: "mp4", store_path: null }), false);
    expect(b.pending).toHaveLength(0);
    expect(p.get("x")).toBeUndefined();
  });
});
