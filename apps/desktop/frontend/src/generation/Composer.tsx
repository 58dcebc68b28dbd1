// The generation panel beside a canvas: the prompt composer, the jobs, and
// the generation history of the selected image.
import "./generation.css";
import { useEffect, useRef, useState } from "react";
import { assetUrl } from "../bridge";
import type { CanvasContext } from "../canvas/Canvas";
import { DRAG_TYPE } from "../library/Grid";
import { m } from "../messages";
import { isRunning, providerLabel, type Job } from "./jobs";
import { locateNode } from "../canvas/lookup";
import { CloudNote, useCloudControl } from "../ui/CloudNote";
import { ErrorLine, RetryLine } from "./JobLines";
import { FinishedLines, RetrieveButton } from "./Finished";
import { readLastUsed, writeLastUsed } from "./lastUsed";
import { pageStorage } from "../ui/persist";
import { referencesOf, useHistory, type FinishedJob } from "./data";
import {
  EMPTY_COMPOSER,
  PROVIDERS,
  RATIOS,
  SIZES,
  addReferences,
  problem,
  provider,
  switchMedia,
  switchProvider,
  type ComposerState,
  type Problem,
  type ProviderId,
  type Readiness,
  type Reference,
} from "./rules";
import { useConfirmedProfiles, type Generation } from "./useGeneration";
import { isVideoPath } from "./video";
import { VideoOptions, videoRefLimit } from "./VideoOptions";
import { PresetPick } from "../presets/PresetPick";
import { withPreset } from "../presets/apply";

export function problemText(p: Problem, readiness: Readiness): string {
  switch (p.kind) {
    case "empty_prompt":
      return m.generation.problems.empty_prompt;
    case "too_many_refs":
      return m.generation.problems.too_many_refs(p.max);
    case "count":
      return m.generation.problems.count(p.max);
    case "not_ready":
      if (readiness === "not_signed_in") return m.generation.problems.sign_in_first;
      return m.generation.problems.not_ready(m.generation.readiness[readiness]);
    case "no_place":
      return m.generation.problems.no_place;
    case "no_video":
    case "video_model":
    case "video_resolution":
    case "video_ref_kind":
    case "video_prompt":
    case "video_ratio":
      return m.genVideo.problems[p.kind];
    case "video_duration":
      return m.genVideo.problems.video_duration(p.min, p.max);
    case "video_refs":
      return m.genVideo.problems.video_refs(p.mode, p.images, p.videos);
  }
}

const DRAFT_DELAY = 600;

export function GenerationPanel(props: {
  ctx: CanvasContext;
  gen: Generation;
  readiness: Record<ProviderId, Readiness>;
  // Library assets the panel opens with as references.
  initialRefs?: string[];
  onClose(): void;
}) {
  const { ctx, gen } = props;
  const [s, setS] = useState<ComposerState>(() => {
    const d = ctx.draft.composer;
    // The canvas's own unsent choice first, then the last request's.
    const last: ComposerState = { ...EMPTY_COMPOSER, ...readLastUsed(pageStorage()) };
    const id = (PROVIDERS.find((p) => p.id === d?.provider)?.id ?? last.provider) as ProviderId;
    const base = id === last.provider ? last : switchProvider(last, id);
    return { ...base, prompt: d?.prompt ?? "", ratio: d?.ratio ?? base.ratio };
  });
  const [note, setNote] = useState<string | null>(null);
  const info = provider(s.provider);
  const video = s.media === "video";
  const readiness = props.readiness[s.provider];
  const why = problem(s, readiness, true);
  const cloud = useCloudControl();

  // The unsent prompt stays with the canvas.
  const draftTimer = useRef<number | undefined>(undefined);
  const keep = useRef(ctx.saveDraft);
  keep.current = ctx.saveDraft;
  const draftRef = useRef(ctx.draft);
  draftRef.current = ctx.draft;
  // The write still waiting for its moment; done at once when the panel
  // closes or the page is hidden or closed.
  const pendingDraft = useRef<(() => void) | null>(null);
  // The panel may open before the canvas's draft is read: until the person
  // changes something, a stored draft that arrives is taken, and nothing is
  // written over it.
  const opened = useRef({ prompt: s.prompt, ratio: s.ratio, provider: s.provider });
  const touched = useRef(false);
  const stored = ctx.draft.composer;
  useEffect(() => {
    if (touched.current || !stored) return;
    const id = (PROVIDERS.find((p) => p.id === stored.provider)?.id ?? opened.current.provider) as ProviderId;
    const next = { prompt: stored.prompt, ratio: stored.ratio ?? "", provider: id };
    opened.current = next;
    setS((cur) => ({ ...cur, ...next }));
  }, [stored?.prompt, stored?.ratio, stored?.provider]);
  useEffect(() => {
    window.clearTimeout(draftTimer.current);
    const o = opened.current;
    if (!touched.current && o.prompt === s.prompt && o.ratio === s.ratio && o.provider === s.provider) return;
    touched.current = true;
    const c = draftRef.current.composer;
    if (c?.prompt === s.prompt && (c?.ratio ?? "") === s.ratio && c?.provider === s.provider) {
      pendingDraft.current = null;
      return;
    }
    const write = () => {
      pendingDraft.current = null;
      keep.current({ ...draftRef.current, composer: { prompt: s.prompt, ratio: s.ratio, provider: s.provider } });
    };
    pendingDraft.current = write;
    draftTimer.current = window.setTimeout(write, DRAFT_DELAY);
    return () => window.clearTimeout(draftTimer.current);
  }, [s.prompt, s.ratio, s.provider]);
  useEffect(() => {
    const now = () => {
      window.clearTimeout(draftTimer.current);
      pendingDraft.current?.();
    };
    const hidden = () => {
      if (document.visibilityState === "hidden") now();
    };
    window.addEventListener("pagehide", now);
    document.addEventListener("visibilitychange", hidden);
    return () => {
      window.removeEventListener("pagehide", now);
      document.removeEventListener("visibilitychange", hidden);
      now();
    };
  }, []);

  const addRefs = (more: Reference[]) => {
    setS((cur) => {
      const max = cur.media === "video" ? videoRefLimit(cur.video) : provider(cur.provider).maxRefs;
      const r = addReferences(cur.references, more, max);
      setNote(r.dropped ? m.generation.refsDropped(r.dropped, max) : null);
      return { ...cur, references: r.list };
    });
  };
  const initial = props.initialRefs?.join(",") ?? "";
  useEffect(() => {
    if (!initial) return;
    void referencesOf(initial.split(",")).then(addRefs, () => {});
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [initial]);
  const fromSelection = () =>
    addRefs(
      ctx.selectedNodes
        .filter((n) => n.kind === "asset")
        .map((n) => ({ n, a: ctx.asset(n.assetId) }))
        .filter((x) => x.a?.store_path)
        .map(({ n, a }) => ({ path: a!.store_path!, assetId: a!.id, nodeId: n.id, name: a!.name })),
    );
  const onDrop = async (e: React.DragEvent) => {
    const raw = e.dataTransfer.getData(DRAG_TYPE);
    if (!raw) return;
    e.preventDefault();
    let ids: string[] = [];
    try {
      ids = (JSON.parse(raw) as unknown[]).filter((x): x is string => typeof x === "string");
    } catch {
      return;
    }
    addRefs(await referencesOf(ids).catch(() => []));
  };

  const submit = async () => {
    if (why) return;
    const thread = await ctx.ensureThread();
    if (!thread) return;
    writeLastUsed(pageStorage(), s);
    await gen.start(s, { projectId: ctx.snapshot.canvas.projectId, threadId: thread });
    setS({ ...s, prompt: "" });
  };

  const jobs = [...gen.jobs.values()]
    .filter((j) => !j.projectId || j.projectId === ctx.snapshot.canvas.projectId)
    .sort((a, b) => Number(isRunning(b)) - Number(isRunning(a)) || b.updatedAt - a.updatedAt);
  const selectedAsset = ctx.selectedNodes.length === 1 && ctx.selectedNodes[0].kind === "asset" ? ctx.selectedNodes[0] : null;

  return (
    <aside className="gen-panel" aria-label={m.generation.title} data-gen-panel>
      <header>
        <h3>{m.generation.title}</h3>
        <button className="icon" aria-label={m.canvas.close} onClick={props.onClose}>×</button>
      </header>
      <label className="field">
        <span>{m.generation.prompt}</span>
        <textarea
          className="gen-prompt"
          rows={4}
          value={s.prompt}
          placeholder={m.generation.promptPlaceholder}
          onChange={(e) => setS({ ...s, prompt: e.target.value })}
          onKeyDown={(e) => {
            if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
              e.preventDefault();
              void submit();
            }
          }}
        />
      </label>
      <PresetPick onApply={(text) => setS((cur) => ({ ...cur, prompt: withPreset(cur.prompt, text) }))} />
      {info.video && (
        <div className="gen-media" role="radiogroup" aria-label={m.genVideo.media}>
          {(["image", "video"] as const).map((k) => (
            <button key={k} role="radio" aria-checked={s.media === k} className={s.media === k ? "active" : ""} data-media={k} onClick={() => setS(switchMedia(s, k))}>
              {m.genVideo[k]}
            </button>
          ))}
        </div>
      )}
      {info.job && <ProfilePick value={s.visualProfileId ?? null} onChange={(id) => setS({ ...s, visualProfileId: id })} />}
      <div className="gen-row">
        <label className="field">
          <span>{m.generation.provider}</span>
          <select value={s.provider} data-provider onChange={(e) => setS(switchProvider(s, e.target.value as ProviderId))}>
            {PROVIDERS.map((p) => (
              <option key={p.id} value={p.id} disabled={p.id === "lumenarch-cloud" && cloud.control.disabled}>
                {m.generation.providers[p.id]}
                {p.id === "lumenarch-cloud" && cloud.control.title ? `（${cloud.control.title}）` : ""}
              </option>
            ))}
          </select>
          <small className={`readiness readiness-${readiness}`} data-readiness={readiness}>{m.generation.readiness[readiness]}</small>
          {s.provider === "lumenarch-cloud" && <CloudNote availability={cloud.availability} />}
        </label>
        {video ? (
          <span />
        ) : s.provider === "images-api" ? (
          <label className="field">
            <span>{m.generation.size}</span>
            <select value={s.size} onChange={(e) => setS({ ...s, size: e.target.value })}>
              {SIZES.map((z) => <option key={z} value={z}>{z}</option>)}
            </select>
          </label>
        ) : (
          <label className="field">
            <span>{m.generation.ratio}</span>
            <select value={s.ratio} onChange={(e) => setS({ ...s, ratio: e.target.value })}>
              {RATIOS.map((r) => <option key={r} value={r}>{r || m.generation.ratioAuto}</option>)}
            </select>
          </label>
        )}
        <label className="field narrow">
          <span>{m.generation.count}</span>
          <input
            type="number"
            min={1}
            max={info.maxCount}
            value={video ? 1 : s.count}
            disabled={video || info.maxCount === 1}
            onChange={(e) => setS({ ...s, count: Math.round(Number(e.target.value) || 1) })}
          />
        </label>
      </div>
      {video && <VideoOptions s={s} onChange={setS} />}
      <div className="gen-refs" onDragOver={(e) => e.dataTransfer.types.includes(DRAG_TYPE) && e.preventDefault()} onDrop={(e) => void onDrop(e)}>
        <div className="gen-refs-head">
          <span>{video ? m.genVideo.references(s.references.length, m.genVideo.shape[s.video.kind]) : m.generation.references(s.references.length, info.maxRefs)}</span>
          <button disabled={!ctx.selectedNodes.some((n) => n.kind === "asset")} onClick={fromSelection}>{m.generation.addSelected}</button>
        </div>
        {s.references.length === 0 && <div className="hint">{m.generation.dropRefs}</div>}
        <div className="gen-ref-list">
          {s.references.map((r) => (
            <div key={r.path} className="gen-ref" title={r.name} data-ref={r.assetId}>
              {isVideoPath(r.path) ? <video src={assetUrl(r.path)} muted preload="metadata" /> : <img src={assetUrl(r.path)} alt={r.name} />}
              <button className="icon" aria-label={m.generation.removeRef} onClick={() => setS({ ...s, references: s.references.filter((x) => x.path !== r.path) })}>×</button>
            </div>
          ))}
        </div>
        {note && <div className="hint warn">{note}</div>}
      </div>
      {why && (s.prompt.trim() || video) && <div className="hint warn" role="status">{problemText(why, readiness)}</div>}
      <button className="primary gen-start" disabled={!!why} onClick={() => void submit()}>{m.generation.start}</button>

      <section className="gen-jobs">
        <h4>{m.generation.jobs}</h4>
        {jobs.length === 0 && <div className="hint">{m.generation.noJobs}</div>}
        {jobs.map((j) => <JobRow key={j.id} job={j} gen={gen} ctx={ctx} />)}
      </section>
      {selectedAsset?.assetId && <History assetId={selectedAsset.assetId} projectId={ctx.snapshot.canvas.projectId} />}
      <Recent projectId={ctx.snapshot.canvas.projectId} gen={gen} />
    </aside>
  );
}

// The visual profile the job follows; one that is no longer confirmed is
// dropped from the choice.
function ProfilePick(props: { value: string | null; onChange(id: string | null): void }) {
  const profiles = useConfirmedProfiles();
  const list = profiles.data ?? [];
  const known = props.value !== null && list.some((p) => p.id === props.value);
  useEffect(() => {
    if (props.value !== null && profiles.isSuccess && !known) props.onChange(null);
  }, [props, profiles.isSuccess, known]);
  return (
    <label className="field">
      <span>{m.generation.visualProfile}</span>
      <select value={known ? props.value! : ""} data-visual-profile onChange={(e) => props.onChange(e.target.value || null)}>
        <option value="">{m.generation.noVisualProfile}</option>
        {list.map((p) => <option key={p.id} value={p.id}>{m.generation.profileOption(p.name, p.version)}</option>)}
      </select>
    </label>
  );
}

function promptNodeOf(ctx: CanvasContext, jobId: string): string | undefined {
  return ctx.snapshot.nodes.find((n) => n.kind === "prompt" && n.payloadJson.includes(jobId))?.id;
}

// The job's prompt card, once the back end confirms it is still on the canvas.
function ShowOnCanvas(props: { job: Job; ctx: CanvasContext }) {
  const { job, ctx } = props;
  const nodeId = promptNodeOf(ctx, job.id);
  const threadId = job.threadId ?? ctx.snapshot.nodes.find((n) => n.id === nodeId)?.threadId;
  if (!nodeId || !threadId) return null;
  const go = () =>
    void ctx.run(async () => {
      const at = await locateNode(ctx.snapshot.canvas.projectId, threadId, nodeId);
      if (at) ctx.focus(at.nodeId);
    });
  return <button data-show-on-canvas onClick={go}>{m.canvas.showOnCanvas}</button>;
}

function JobRow(props: { job: Job; gen: Generation; ctx: CanvasContext }) {
  const j = props.job;
  const running = isRunning(j);
  return (
    <div className={`gen-job job-${j.status}`} data-job={j.id} data-job-status={j.status}>
      <div className="line">
        <strong>{m.canvas.jobStatus[j.status as keyof typeof m.canvas.jobStatus] ?? j.status}</strong>
        <span className="who">{providerLabel(j.provider)}</span>
        {j.recovered && <span className="tag">{m.generation.recovered}</span>}
        {j.orphan && <span className="tag warn">{m.generation.orphan}</span>}
      </div>
      <div className="prompt" title={j.prompt}>{j.prompt}</div>
      {running && (
        <>
          <div className="bar" role="progressbar" aria-valuenow={j.progress ?? 0} aria-valuemin={0} aria-valuemax={100}>
            <span style={{ width: `${j.progress ?? 0}%` }} />
          </div>
          {j.stage && !j.retry && <div className="stage" data-stage>{j.stage}</div>}
          {j.retry && <div className="stage"><RetryLine retry={j.retry} /></div>}
        </>
      )}
      {j.error && <div role="alert"><ErrorLine text={j.error} /></div>}
      {!running && <FinishedLines record={j.record} />}
      <div className="actions">
        <ShowOnCanvas job={j} ctx={props.ctx} />
        {!running && <RetrieveButton job={j} onRetrieve={props.gen.retrieve} />}
        {running && (
          <button onClick={() => props.gen.cancel(j.id)} title={j.retry ? m.generation.retrying.stopWaitingHint : undefined}>
            {j.retry ? m.generation.retrying.stopWaiting : m.canvas.cancel}
          </button>
        )}
        {!running && (j.status === "failed" || j.status === "cancelled") && props.gen.canRetry(j.id) && (
          <button onClick={() => props.gen.retry(j.id, promptNodeOf(props.ctx, j.id))}>{m.canvas.retry}</button>
        )}
        {!running && <button onClick={() => props.gen.dismiss(j.id)}>{m.generation.dismiss}</button>}
      </div>
    </div>
  );
}

function History(props: { assetId: string; projectId: string }) {
  const h = useHistory(props.assetId, props.projectId);
  const turns = h.data?.turns ?? [];
  return (
    <section className="gen-history" data-history={props.assetId}>
      <h4>{m.generation.history}</h4>
      {h.isError && <div className="error">{(h.error as Error).message}</div>}
      {h.isSuccess && turns.length === 0 && <div className="hint">{m.generation.noHistory}</div>}
      {turns.map((t, i) => (
        <div key={t.turn_key ?? i} className="turn">
          <div className="prompt">{t.prompt}</div>
          <div className="thumbs">{t.images.slice(0, 6).map((p) => <img key={p} src={assetUrl(p)} alt="" />)}</div>
        </div>
      ))}
    </section>
  );
}

// Finished jobs of this project, also those of earlier runs of the program.
function Recent(props: { projectId: string; gen: Generation }) {
  const list: FinishedJob[] = props.gen.finished.filter((j) => j.project_id === props.projectId && !props.gen.jobs.has(j.id)).slice(0, 8);
  if (!list.length) return null;
  return (
    <section className="gen-recent">
      <h4>{m.generation.recent}</h4>
      {list.map((j) => (
        <div key={j.id} className={`gen-job job-${j.status}`} data-recent={j.id} data-job-status={j.status}>
          <div className="line">
            <strong>{m.canvas.jobStatus[j.status as keyof typeof m.canvas.jobStatus] ?? j.status}</strong>
            <span className="who">{providerLabel(j.provider)}</span>
          </div>
          <div className="prompt" title={j.prompt}>{j.prompt}</div>
          {j.error && <ErrorLine text={j.error} />}
          <FinishedLines record={j} />
        </div>
      ))}
    </section>
  );
}
