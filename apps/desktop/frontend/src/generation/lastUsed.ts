// The engine and options of the last request, kept in the page's storage so
// that the composer opens with them after a restart. Read defensively: a
// stored value that no longer fits falls back to the default.
import { EMPTY_COMPOSER, PROVIDERS, RATIOS, SIZES, provider, type ComposerState, type ProviderId } from "./rules";
import { VIDEO_KINDS, VIDEO_RATIOS, fitVideo, modelsFor, type VideoKind } from "./video";

const KEY = "lumenarch.composer.last";

export type LastUsed = Pick<ComposerState, "provider" | "media" | "ratio" | "size" | "count" | "video" | "visualProfileId">;

export function readLastUsed(storage: Pick<Storage, "getItem"> | null): LastUsed {
  let raw: Record<string, unknown> = {};
  try {
    const parsed: unknown = JSON.parse(storage?.getItem(KEY) ?? "{}");
    if (parsed && typeof parsed === "object") raw = parsed as Record<string, unknown>;
  } catch {
    raw = {};
  }
  const id = (PROVIDERS.find((p) => p.id === raw.provider)?.id ?? EMPTY_COMPOSER.provider) as ProviderId;
  const info = provider(id);
  const media = raw.media === "video" && info.video ? "video" : "image";
  const ratios: readonly string[] = media === "video" ? VIDEO_RATIOS : RATIOS;
  const count = typeof raw.count === "number" && Number.isInteger(raw.count) ? Math.min(Math.max(1, raw.count), info.maxCount) : EMPTY_COMPOSER.count;
  const v = raw.video && typeof raw.video === "object" ? (raw.video as Record<string, unknown>) : {};
  const kind = (VIDEO_KINDS as readonly string[]).includes(v.kind as string) ? (v.kind as VideoKind) : EMPTY_COMPOSER.video.kind;
  const video = fitVideo(
    {
      kind,
      model_version: typeof v.model_version === "string" ? v.model_version : EMPTY_COMPOSER.video.model_version,
      duration: typeof v.duration === "number" ? v.duration : EMPTY_COMPOSER.video.duration,
      video_resolution: typeof v.video_resolution === "string" ? v.video_resolution : EMPTY_COMPOSER.video.video_resolution,
    },
    modelsFor(kind),
    id === "lumenarch-cloud",
  );
  return {
    provider: id,
    media,
    ratio: typeof raw.ratio === "string" && ratios.includes(raw.ratio) ? raw.ratio : "",
    size: typeof raw.size === "string" && (SIZES as readonly string[]).includes(raw.size) ? raw.size : EMPTY_COMPOSER.size,
    count,
    video,
    visualProfileId: typeof raw.visualProfileId === "string" ? raw.visualProfileId : null,
  };
}

export function writeLastUsed(storage: Pick<Storage, "setItem"> | null, s: ComposerState): void {
  const kept: LastUsed = { provider: s.provider, media: s.media, ratio: s.ratio, size: s.size, count: s.count, video: s.video, visualProfileId: s.visualProfileId ?? null };
  try {
    storage?.setItem(KEY, JSON.stringify(kept));
  } catch {
    // Storage full or refused: the choice is only a convenience.
  }
}
