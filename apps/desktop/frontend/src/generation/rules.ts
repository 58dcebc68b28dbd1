// What a generation request may hold, per provider, and the request that the
// composer sends.
import type { AuthSnapshot, SetupStatus } from "../bridge";
import { CLOUD_VIDEO_MODEL, DEFAULT_VIDEO, VIDEO_RATIOS, cloudVideoProvider, fitVideo, modelsFor, promptOptional, takesRatio, videoProblem, type VideoProblem, type VideoSettings } from "./video";

export type ProviderId = "codex" | "jimeng" | "lumenarch-cloud" | "images-api";

export interface ProviderInfo {
  id: ProviderId;
  // Images one request may ask for.
  maxCount: number;
  // Reference images one request may carry.
  maxRefs: number;
  // Runs as a job of the job system (progress events, the job list).
  job: boolean;
  // Makes videos too.
  video: boolean;
}

export const PROVIDERS: ProviderInfo[] = [
  { id: "lumenarch-cloud", maxCount: 4, maxRefs: 10, job: true, video: true },
  { id: "codex", maxCount: 1, maxRefs: 10, job: true, video: false },
  { id: "jimeng", maxCount: 4, maxRefs: 10, job: true, video: true },
  { id: "images-api", maxCount: 4, maxRefs: 16, job: false, video: false },
];

export function provider(id: string): ProviderInfo {
  return PROVIDERS.find((p) => p.id === id) ?? PROVIDERS[1];
}

export const RATIOS = ["", "1:1", "3:4", "4:3", "2:3", "3:2", "16:9", "9:16"] as const;

// The images interface takes a size instead of a ratio.
export const SIZES = ["1024x1024", "1024x1536", "1536x1024"] as const;

export type Readiness = "ready" | "not_installed" | "not_signed_in" | "unavailable" | "checking" | "unknown";

// The state of a command-line tool from its health answer: the tools say
// "not found" in their reason when they are missing.
export function toolReadiness(s: SetupStatus | undefined): Readiness {
  if (!s) return "checking";
  if (s.ok) return "ready";
  return /未检测到|未安装|not found|未找到/.test(s.reason) ? "not_installed" : "not_signed_in";
}

export function cloudReadiness(a: Pick<AuthSnapshot, "cloud_available" | "logged_in"> | undefined): Readiness {
  if (!a) return "checking";
  if (!a.cloud_available) return "unavailable";
  return a.logged_in ? "ready" : "not_signed_in";
}

export interface Reference {
  // The library file the provider reads.
  path: string;
  assetId?: string;
  // The canvas node it was picked from, if any.
  nodeId?: string;
  name: string;
}

export interface ComposerState {
  prompt: string;
  provider: ProviderId;
  ratio: string;
  size: string;
  count: number;
  references: Reference[];
  media: "image" | "video";
  video: VideoSettings;
  // A confirmed visual profile whose rules the job follows.
  visualProfileId?: string | null;
}

export const EMPTY_COMPOSER: ComposerState = { prompt: "", provider: "codex", ratio: "", size: "1024x1024", count: 1, references: [], media: "image", video: DEFAULT_VIDEO };

export type Problem =
  | { kind: "empty_prompt" }
  | { kind: "too_many_refs"; max: number }
  | { kind: "count"; max: number }
  | { kind: "not_ready"; readiness: Readiness }
  | { kind: "no_place" }
  | { kind: "no_video" }
  | VideoProblem;

// Why the request cannot go yet, or null.
export function problem(s: ComposerState, readiness: Readiness, hasPlace: boolean): Problem | null {
  const p = provider(s.provider);
  if (s.media === "video") {
    if (!p.video) return { kind: "no_video" };
    // The cloud's one model is what its request carries.
    const settings = s.provider === "lumenarch-cloud" ? { ...s.video, model_version: CLOUD_VIDEO_MODEL } : s.video;
    const v = videoProblem(settings, s.references.map((r) => r.path), s.prompt, s.ratio);
    if (v) return v;
  } else if (!s.prompt.trim()) return { kind: "empty_prompt" };
  else if (s.references.length > p.maxRefs) return { kind: "too_many_refs", max: p.maxRefs };
  if (s.media === "image" && (!Number.isInteger(s.count) || s.count < 1 || s.count > p.maxCount)) return { kind: "count", max: p.maxCount };
  if (readiness !== "ready" && readiness !== "unknown") return { kind: "not_ready", readiness };
  if (p.job && !hasPlace) return { kind: "no_place" };
  return null;
}

// Adding references keeps each file once, in the order picked, within the
// provider's limit; what did not fit is counted.
export function addReferences(list: Reference[], more: Reference[], max: number): { list: Reference[]; dropped: number } {
  const out = [...list];
  let dropped = 0;
  for (const r of more) {
    if (out.some((x) => x.path === r.path)) continue;
    if (out.length >= max) {
      dropped++;
      continue;
    }
    out.push(r);
  }
  return { list: out, dropped };
}

// A smaller limit after a provider change keeps the first references and
// the largest count it allows.
export function switchProvider(s: ComposerState, id: ProviderId): ComposerState {
  const p = provider(id);
  const media = p.video ? s.media : "image";
  const next = { ...s, provider: id, media, count: Math.min(Math.max(1, s.count), p.maxCount) };
  if (media === "video") return { ...next, video: fitVideo(s.video, modelsFor(s.video.kind), id === "lumenarch-cloud") };
  return { ...next, references: s.references.slice(0, p.maxRefs) };
}

// Between picture and video the ratio keeps only a value both accept, and
// the video settings are fitted to the provider.
export function switchMedia(s: ComposerState, media: "image" | "video"): ComposerState {
  if (media === "image") return { ...s, media, ratio: (RATIOS as readonly string[]).includes(s.ratio) ? s.ratio : "" };
  if (!provider(s.provider).video) return s;
  return {
    ...s,
    media,
    ratio: (VIDEO_RATIOS as readonly string[]).includes(s.ratio) ? s.ratio : "",
    video: fitVideo(s.video, modelsFor(s.video.kind), s.provider === "lumenarch-cloud"),
  };
}

export { promptOptional };

export interface Place {
  projectId: string;
  threadId: string;
}

// The arguments of the job command for a request landing in a thread.
export function jobRequest(s: ComposerState, place: Place, jobId: string, retry?: { anchorNodeId?: string }) {
  if (s.media === "video") return videoRequest(s, place, jobId, retry);
  const p = provider(s.provider);
  const count = Math.min(Math.max(1, s.count), p.maxCount);
  return {
    prompt: s.prompt.trim(),
    referenceImages: s.references.map((r) => r.path),
    ...(s.references.some((r) => r.nodeId) ? { referenceNodeIds: s.references.map((r) => r.nodeId ?? null) as string[] } : {}),
    ...(count > 1 ? { count } : {}),
    ...(s.ratio ? { ratio: s.ratio } : {}),
    provider: s.provider,
    projectId: place.projectId,
    threadId: place.threadId,
    jobId,
    ...(s.visualProfileId ? { visualProfileId: s.visualProfileId } : {}),
    ...(retry ? { creativeRelation: "retry" as const, ...(retry.anchorNodeId ? { retryAnchorNodeId: retry.anchorNodeId } : {}) } : {}),
  };
}

// A video: one result; the cloud's service is named by its resolution; a
// ratio only for the modes that take one.
function videoRequest(s: ComposerState, place: Place, jobId: string, retry?: { anchorNodeId?: string }) {
  const cloud = s.provider === "lumenarch-cloud";
  const v = s.video;
  return {
    prompt: s.prompt.trim(),
    referenceImages: s.references.map((r) => r.path),
    ...(s.references.some((r) => r.nodeId) ? { referenceNodeIds: s.references.map((r) => r.nodeId ?? null) as string[] } : {}),
    media: "video" as const,
    videoOptions: { kind: v.kind, model_version: cloud ? CLOUD_VIDEO_MODEL : v.model_version, duration: v.duration, video_resolution: v.video_resolution },
    ...(takesRatio(v.kind) && s.ratio ? { ratio: s.ratio } : {}),
    provider: cloud ? cloudVideoProvider(v.video_resolution) : s.provider,
    projectId: place.projectId,
    threadId: place.threadId,
    jobId,
    ...(s.visualProfileId ? { visualProfileId: s.visualProfileId } : {}),
    ...(retry ? { creativeRelation: "retry" as const, ...(retry.anchorNodeId ? { retryAnchorNodeId: retry.anchorNodeId } : {}) } : {}),
  };
}

export function imagesApiRequest(s: ComposerState) {
  const count = Math.min(Math.max(1, s.count), provider("images-api").maxCount);
  return { prompt: s.prompt.trim(), referenceImages: s.references.map((r) => r.path), n: count, size: s.size };
}
