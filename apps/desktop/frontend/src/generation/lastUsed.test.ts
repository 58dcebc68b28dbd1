import { describe, expect, it } from "vitest";
import { EMPTY_COMPOSER, type ComposerState } from "./rules";
import { readLastUsed, writeLastUsed } from "./lastUsed";

function memory(initial?: string) {
  const m = new Map<string, string>();
  if (initial !== undefined) m.set("lumenarch.composer.last", initial);
  return { getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => void m.set(k, v) };
}

describe("the composer's last engine and options", () => {
  it("come back as they were used", () => {
    const s: ComposerState = {
      ...EMPTY_COMPOSER,
      provider: "jimeng",
      media: "video",
      ratio: "9:16",
      video: { kind: "image2video", model_version: "seedance2.0fast", duration: 8, video_resolution: "720p" },
      visualProfileId: "vp-1",
      prompt: "not kept",
    };
    const store = memory();
    writeLastUsed(store, s);
    const back = readLastUsed(store);
    expect(back).toEqual({ provider: "jimeng", media: "video", ratio: "9:16", size: EMPTY_COMPOSER.size, count: 1, video: s.video, visualProfileId: "vp-1" });
  });

  it.each([
    ["nothing stored", undefined, { provider: EMPTY_COMPOSER.provider, media: "image", ratio: "", count: 1 }],
    ["broken text", "{oops", { provider: EMPTY_COMPOSER.provider, media: "image" }],
    ["an engine no longer offered", JSON.stringify({ provider: "gone", count: 3 }), { provider: EMPTY_COMPOSER.provider, count: 1 }],
    ["a video for an engine without videos", JSON.stringify({ provider: "codex", media: "video", ratio: "21:9" }), { provider: "codex", media: "image", ratio: "" }],
    ["a count beyond the engine's", JSON.stringify({ provider: "jimeng", count: 9 }), { provider: "jimeng", count: 4 }],
    ["a cloud video on another model", JSON.stringify({ provider: "lumenarch-cloud", media: "video", video: { kind: "text2video", model_version: "seedance2.0", duration: 99, video_resolution: "4k" } }), { media: "video", video: { kind: "text2video", model_version: "seedance2.5", duration: 30, video_resolution: "720p" } }],
  ])("fall back where the stored value does not fit: %s", (_, stored, expected) => {
    expect(readLastUsed(memory(stored))).toMatchObject(expected);
  });
});
