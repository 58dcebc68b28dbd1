import { describe, expect, it } from "vitest";
import { EMPTY_COMPOSER, jobRequest, problem, switchMedia, switchProvider, type ComposerState, type Reference } from "./rules";
import { fitVideo, modelsFor, type VideoSettings } from "./video";

const img = (i: number): Reference => ({ path: `/lib/${i}.png`, name: `${i}` });
const clip = (i: number): Reference => ({ path: `/lib/${i}.MP4`, name: `${i}` });
const v = (over: Partial<VideoSettings> = {}): VideoSettings => ({ kind: "text2video", model_version: "seedance2.0", duration: 5, video_resolution: "720p", ...over });
const state = (over: Partial<ComposerState>, video: Partial<VideoSettings> = {}): ComposerState => ({
  ...EMPTY_COMPOSER, provider: "jimeng", prompt: "海浪拍岸", media: "video", video: v(video), ...over,
});
const place = { projectId: "p", threadId: "t" };

describe("video requests the composer holds back", () => {
  it.each([
    ["a provider that makes no video", state({ provider: "codex" }), "no_video"],
    ["a model the mode does not allow", state({}, { kind: "frames2video", model_version: "seedance1.0fast" }), "video_model"],
    ["an unknown model", state({}, { model_version: "Seedance2.0" }), "video_model"],
    ["31 s on the longest model", state({}, { model_version: "seedance2.5", duration: 31 }), "video_duration"],
    ["3 s", state({}, { duration: 3 }), "video_duration"],
    ["1080p on a 720p model", state({}, { video_resolution: "1080p" }), "video_resolution"],
    ["a reference of another kind", state({ references: [{ path: "/lib/a.gif", name: "a" }] }, { kind: "multimodal2video" }), "video_ref_kind"],
    ["text to video with a reference", state({ references: [img(1)] }), "video_refs"],
    ["one image to video with two", state({ references: [img(1), img(2)] }, { kind: "image2video" }), "video_refs"],
    ["first and last frame with a video", state({ references: [img(1), clip(2)] }, { kind: "frames2video" }), "video_refs"],
    ["four videos on a model that takes three", state({ references: [clip(1), clip(2), clip(3), clip(4)] }, { kind: "multimodal2video" }), "video_refs"],
    ["text to video without a prompt", state({ prompt: "  " }), "video_prompt"],
    ["a ratio the tool does not take", state({ ratio: "2:3" }), "video_ratio"],
  ] as const)("refuses %s", (_, s, kind) => expect(problem(s, "ready", true)?.kind).toBe(kind));

  it.each([
    ["first and last frame without a prompt", state({ prompt: "", references: [img(1), img(2)] }, { kind: "frames2video", model_version: "seedance1.5pro" })],
    ["ten videos and thirty images on the longest model", state({ references: [...Array.from({ length: 10 }, (_, i) => clip(i)), ...Array.from({ length: 30 }, (_, i) => img(i))] }, { kind: "multimodal2video", model_version: "seedance2.5", duration: 30, video_resolution: "1080p" })],
    ["4k on the model that has it", state({}, { model_version: "seedance2.0_vip", video_resolution: "4k" })],
    ["a cloud video, whatever model was held before", state({ provider: "lumenarch-cloud" }, { model_version: "seedance2.0", video_resolution: "480p", duration: 20 })],
  ] as const)("lets %s go", (_, s) => expect(problem(s, "ready", true)).toBeNull());
});

describe("the video job request", () => {
  it("carries the options and the ratio for text to video, and no count", () => {
    expect(jobRequest(state({ ratio: "9:16", count: 3 }), place, "j")).toEqual({
      prompt: "海浪拍岸", referenceImages: [], media: "video",
      videoOptions: { kind: "text2video", model_version: "seedance2.0", duration: 5, video_resolution: "720p" },
      ratio: "9:16", provider: "jimeng", projectId: "p", threadId: "t", jobId: "j",
    });
  });
  it("sends no ratio for a mode that takes none, and names the cloud's service by resolution", () => {
    const r = jobRequest(state({ provider: "lumenarch-cloud", ratio: "16:9", references: [img(1)] }, { kind: "image2video", model_version: "seedance2.5", video_resolution: "1080p" }), place, "j");
    expect(r).not.toHaveProperty("ratio");
    expect(r).toMatchObject({ provider: "lumenarch-cloud-video_seedance25_1080p", videoOptions: { model_version: "seedance2.5", video_resolution: "1080p" } });
  });
  it("an image request carries no video options even when some were chosen before", () => {
    const r = jobRequest(switchMedia(state({}), "image"), place, "j");
    expect(r).not.toHaveProperty("videoOptions");
    expect(r).not.toHaveProperty("media");
  });
});

describe("switching", () => {
  it("a provider without video goes back to pictures", () => expect(switchProvider(state({}), "codex").media).toBe("image"));
  it("the cloud holds its one model and its resolutions", () => {
    const s = switchProvider(state({}, { model_version: "seedance2.0_vip", video_resolution: "4k", duration: 15 }), "lumenarch-cloud");
    expect(s.video).toEqual({ kind: "text2video", model_version: "seedance2.5", duration: 15, video_resolution: "720p" });
  });
  it("to video drops a ratio the video modes refuse", () => expect(switchMedia({ ...state({}), media: "image", ratio: "2:3" }, "video").ratio).toBe(""));
  it("a model the tool lists is held to the known range, and one it does not know is not offered", () => {
    const models = modelsFor("image2video", [
      { model_version: "seedance1.0fast", resolutions: ["720p", "1080p"], min_duration: 2, max_duration: 20 },
      { model_version: "seedance9", resolutions: ["720p"], min_duration: 4, max_duration: 8 },
    ]);
    expect(models).toEqual([{ model_version: "seedance1.0fast", resolutions: ["720p"], min_duration: 5, max_duration: 10 }]);
    expect(fitVideo(v({ kind: "image2video", duration: 30, video_resolution: "4k" }), models, false)).toEqual(v({ kind: "image2video", model_version: "seedance1.0fast", duration: 10 }));
  });
});
