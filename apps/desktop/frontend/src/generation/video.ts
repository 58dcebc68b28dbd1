// What a video request may hold: the modes, the models the image tool offers
// with their durations, resolutions and reference limits, and the ratios.
// The back end checks all of it again; the composer uses it to offer only
// what will pass and to say why a request cannot go yet.

export const VIDEO_KINDS = ["text2video", "image2video", "frames2video", "multimodal2video"] as const;
export type VideoKind = (typeof VIDEO_KINDS)[number];

export interface VideoModel {
  model_version: string;
  resolutions: string[];
  min_duration: number;
  max_duration: number;
}

interface ModelRule extends VideoModel {
  kinds: readonly VideoKind[];
  maxImages: number;
  maxVideos: number;
}

const ALL = VIDEO_KINDS;
export const VIDEO_MODELS: ModelRule[] = [
  { model_version: "seedance2.5", kinds: ALL, min_duration: 4, max_duration: 30, resolutions: ["480p", "720p", "1080p"], maxImages: 30, maxVideos: 10 },
  { model_version: "seedance2.0", kinds: ALL, min_duration: 4, max_duration: 15, resolutions: ["720p"], maxImages: 9, maxVideos: 3 },
  { model_version: "seedance2.0fast", kinds: ALL, min_duration: 4, max_duration: 15, resolutions: ["720p"], maxImages: 9, maxVideos: 3 },
  { model_version: "seedance2.0_vip", kinds: ALL, min_duration: 4, max_duration: 15, resolutions: ["720p", "1080p", "4k"], maxImages: 9, maxVideos: 3 },
  { model_version: "seedance2.0fast_vip", kinds: ALL, min_duration: 4, max_duration: 15, resolutions: ["720p"], maxImages: 9, maxVideos: 3 },
  { model_version: "seedance2.0mini", kinds: ALL, min_duration: 4, max_duration: 15, resolutions: ["720p"], maxImages: 9, maxVideos: 3 },
  { model_version: "seedance1.5pro", kinds: ["frames2video", "image2video"], min_duration: 5, max_duration: 12, resolutions: ["720p"], maxImages: 9, maxVideos: 3 },
  { model_version: "seedance1.0fast", kinds: ["image2video"], min_duration: 5, max_duration: 10, resolutions: ["720p"], maxImages: 9, maxVideos: 3 },
];

// The cloud's video service is one model whose resolution names the service.
export const CLOUD_VIDEO_MODEL = "seedance2.5";
export const CLOUD_VIDEO_RESOLUTIONS = ["480p", "720p", "1080p"];
export const cloudVideoProvider = (resolution: string) => `lumenarch-cloud-video_seedance25_${resolution}`;

export const VIDEO_RATIOS = ["16:9", "9:16", "1:1", "4:3", "3:4", "21:9"] as const;
export const DEFAULT_VIDEO_RATIO = "16:9";

export interface VideoSettings {
  kind: VideoKind;
  model_version: string;
  duration: number;
  video_resolution: string;
}

export const DEFAULT_VIDEO: VideoSettings = { kind: "text2video", model_version: "seedance2.0", duration: 5, video_resolution: "720p" };

const VIDEO_EXT = ["mp4", "mov", "webm", "mkv", "avi", "m4v"];
const IMAGE_EXT = ["png", "jpg", "jpeg", "bmp", "webp"];
const ext = (path: string) => {
  const name = path.slice(path.lastIndexOf("/") + 1);
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : "";
};
export const isVideoPath = (path: string) => VIDEO_EXT.includes(ext(path));
const isImagePath = (path: string) => IMAGE_EXT.includes(ext(path));

export function modelRule(version: string): ModelRule | undefined {
  return VIDEO_MODELS.find((m) => m.model_version === version);
}

// The models offered for a mode: what the installed tool lists, held to the
// known rules (a model the request would be refused with is not offered);
// the known ones when the tool has not answered.
export function modelsFor(kind: VideoKind, listed?: VideoModel[]): VideoModel[] {
  const known = VIDEO_MODELS.filter((m) => m.kinds.includes(kind));
  if (!listed?.length) return known;
  return listed
    .map((l) => ({ l, rule: known.find((k) => k.model_version === l.model_version) }))
    .filter((x) => x.rule)
    .map(({ l, rule }) => ({
      model_version: l.model_version,
      resolutions: l.resolutions.filter((r) => rule!.resolutions.includes(r)),
      min_duration: Math.max(l.min_duration, rule!.min_duration),
      max_duration: Math.min(l.max_duration, rule!.max_duration),
    }))
    .filter((m) => m.resolutions.length > 0 && m.min_duration <= m.max_duration);
}

// A mode, model or provider change keeps what still fits and moves the rest
// to the nearest allowed value.
export function fitVideo(v: VideoSettings, models: VideoModel[], cloud: boolean): VideoSettings {
  if (cloud) {
    const rule = modelRule(CLOUD_VIDEO_MODEL)!;
    return {
      ...v,
      model_version: CLOUD_VIDEO_MODEL,
      duration: clamp(v.duration, rule.min_duration, rule.max_duration),
      video_resolution: CLOUD_VIDEO_RESOLUTIONS.includes(v.video_resolution) ? v.video_resolution : "720p",
    };
  }
  const model = models.find((m) => m.model_version === v.model_version) ?? models[0];
  if (!model) return v;
  return {
    ...v,
    model_version: model.model_version,
    duration: clamp(v.duration, model.min_duration, model.max_duration),
    video_resolution: model.resolutions.includes(v.video_resolution) ? v.video_resolution : model.resolutions[0],
  };
}

const clamp = (n: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, Math.round(Number.isFinite(n) ? n : lo)));

export type VideoProblem =
  | { kind: "video_model" }
  | { kind: "video_duration"; min: number; max: number }
  | { kind: "video_resolution" }
  | { kind: "video_ref_kind" }
  | { kind: "video_refs"; mode: VideoKind; images: number; videos: number }
  | { kind: "video_prompt" }
  | { kind: "video_ratio" };

// The first rule a request breaks, in the order the tool's checks run.
export function videoProblem(v: VideoSettings, refs: string[], prompt: string, ratio: string): VideoProblem | null {
  const rule = modelRule(v.model_version);
  if (!rule || !rule.kinds.includes(v.kind)) return { kind: "video_model" };
  if (!Number.isInteger(v.duration) || v.duration < rule.min_duration || v.duration > rule.max_duration)
    return { kind: "video_duration", min: rule.min_duration, max: rule.max_duration };
  if (!rule.resolutions.includes(v.video_resolution)) return { kind: "video_resolution" };
  const videos = refs.filter(isVideoPath).length;
  if (refs.some((r) => !isVideoPath(r) && !isImagePath(r))) return { kind: "video_ref_kind" };
  const images = refs.length - videos;
  const fits =
    v.kind === "text2video" ? refs.length === 0
    : v.kind === "image2video" ? images === 1 && videos === 0
    : v.kind === "frames2video" ? images === 2 && videos === 0
    : refs.length >= 1 && images <= rule.maxImages && videos <= rule.maxVideos;
  if (!fits) return { kind: "video_refs", mode: v.kind, images: rule.maxImages, videos: rule.maxVideos };
  if ((v.kind === "text2video" || v.kind === "image2video") && !prompt.trim()) return { kind: "video_prompt" };
  if (takesRatio(v.kind) && ratio && !(VIDEO_RATIOS as readonly string[]).includes(ratio)) return { kind: "video_ratio" };
  return null;
}

export const takesRatio = (kind: VideoKind) => kind === "text2video" || kind === "multimodal2video";
// Modes that may go without a prompt.
export const promptOptional = (kind: VideoKind) => kind === "frames2video" || kind === "multimodal2video";
