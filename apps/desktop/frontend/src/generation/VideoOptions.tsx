// The video settings of a request: mode, model, duration, resolution and,
// for the modes that take one, the ratio. The models are the ones the
// installed image tool lists for the mode.
import { useEffect } from "react";
import { useVideoModels } from "./data";
import { m } from "../messages";
import type { ComposerState } from "./rules";
import {
  CLOUD_VIDEO_MODEL,
  CLOUD_VIDEO_RESOLUTIONS,
  DEFAULT_VIDEO_RATIO,
  VIDEO_KINDS,
  VIDEO_RATIOS,
  fitVideo,
  modelRule,
  modelsFor,
  takesRatio,
  type VideoKind,
  type VideoSettings,
} from "./video";

// How many references the mode can use at most.
export function videoRefLimit(v: VideoSettings): number {
  const rule = modelRule(v.model_version);
  switch (v.kind) {
    case "text2video":
      return 0;
    case "image2video":
      return 1;
    case "frames2video":
      return 2;
    case "multimodal2video":
      return rule ? rule.maxImages + rule.maxVideos : 12;
  }
}

export function VideoOptions(props: { s: ComposerState; onChange(s: ComposerState): void }) {
  const { s } = props;
  const v = s.video;
  const cloud = s.provider === "lumenarch-cloud";
  const listed = useVideoModels(v.kind, !cloud);
  const models = cloud ? modelsFor(v.kind).filter((x) => x.model_version === CLOUD_VIDEO_MODEL) : modelsFor(v.kind, Array.isArray(listed.data) ? listed.data : undefined);
  const model = models.find((x) => x.model_version === v.model_version);
  const resolutions = cloud ? CLOUD_VIDEO_RESOLUTIONS : model?.resolutions ?? [];
  const set = (next: Partial<VideoSettings>) => props.onChange({ ...s, video: fitVideo({ ...v, ...next }, models, cloud) });

  // The tool's own list may leave out the model held; move to one it has.
  const fitted = fitVideo(v, models, cloud);
  useEffect(() => {
    // The duration being typed is fitted when the field is left.
    if (fitted.model_version !== v.model_version || fitted.video_resolution !== v.video_resolution) props.onChange({ ...s, video: { ...fitted, duration: v.duration } });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [fitted.model_version, fitted.video_resolution]);

  const changeKind = (kind: VideoKind) => {
    const next = fitVideo({ ...v, kind }, cloud ? models : modelsFor(kind), cloud);
    props.onChange({ ...s, video: next, ...(takesRatio(kind) ? {} : { ratio: "" }) });
  };

  return (
    <div className="gen-video" data-video-options>
      <label className="field">
        <span>{m.genVideo.mode}</span>
        <select value={v.kind} data-video-kind onChange={(e) => changeKind(e.target.value as VideoKind)}>
          {VIDEO_KINDS.map((k) => <option key={k} value={k}>{m.genVideo.modes[k]}</option>)}
        </select>
      </label>
      <label className="field">
        <span>{m.genVideo.model}</span>
        <select value={v.model_version} data-video-model disabled={cloud} onChange={(e) => set({ model_version: e.target.value })}>
          {models.map((x) => <option key={x.model_version} value={x.model_version}>{x.model_version}</option>)}
        </select>
      </label>
      <label className="field">
        <span>{m.genVideo.duration}</span>
        <input
          type="number"
          data-video-duration
          min={model?.min_duration}
          max={model?.max_duration}
          value={v.duration}
          onChange={(e) => props.onChange({ ...s, video: { ...v, duration: Math.round(Number(e.target.value) || 0) } })}
          onBlur={() => set({})}
        />
      </label>
      <label className="field">
        <span>{m.genVideo.resolution}</span>
        <select value={v.video_resolution} data-video-resolution onChange={(e) => set({ video_resolution: e.target.value })}>
          {resolutions.map((r) => <option key={r} value={r}>{r}</option>)}
        </select>
      </label>
      {takesRatio(v.kind) && (
        <label className="field">
          <span>{m.generation.ratio}</span>
          <select value={s.ratio || DEFAULT_VIDEO_RATIO} data-video-ratio onChange={(e) => props.onChange({ ...s, ratio: e.target.value })}>
            {VIDEO_RATIOS.map((r) => <option key={r} value={r}>{r}</option>)}
          </select>
        </label>
      )}
    </div>
  );
}
