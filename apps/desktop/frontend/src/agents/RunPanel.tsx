// One run followed step by step: its state and timeline, what the cloud asks
// of the user, the step this machine runs, and the images with their ingest.
import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useRef, useState } from "react";
import { assetUrl, errorText, EVENT, type AssetRecord } from "../bridge";
import { refreshAfter } from "../bridge/events";
import { thumbOf } from "../library/Grid";
import { m } from "../messages";
import { CloudNote, useCloudControl } from "../ui/CloudNote";
import { useProjectList } from "../projects/data";
import { formatTime, StatusBadge } from "./bits";
import { ingestRun, usePreview, useReferences } from "./data";
import {
  chars,
  checkAnswer,
  checkFeedback,
  eventsOf,
  finalArtifact,
  groupIngested,
  isTerminal,
  localTaskOf,
  MAX_ANSWER,
  pendingApprovals,
  pendingClarifications,
  runInfo,
  toneOf,
  verdictOf,
  visibleArtifacts,
  type Approval,
  type Clarification,
  type RunRecord,
  type VisibleArtifact,
} from "./model";
import { useRun, type RunHandle } from "./useRun";

const t = () => m.agents.run;
export function RunPanel(props: { runId: string; initial: RunRecord | null; pollMs?: number }) {
  const run = useRun(props.runId, props.initial, props.pollMs);
  const r = run.state.record;
  const projects = useProjectList();
  const [confirmCancel, setConfirmCancel] = useState(false);
  const [cancelling, setCancelling] = useState(false);
  const [actionError, setActionError] = useState<string | null>(null);
  // Every answer to a run goes to the cloud.
  const cloud = useCloudControl();

  if (!r) {
    return (
      <section className="ag-panel" data-run-panel data-state={run.state.error ? "error" : "loading"}>
        {run.state.error ? (
          <div className="ag-error" role="alert">
            <p>{run.state.error}</p>
            <button onClick={() => void run.refresh()}>{m.agents.retry}</button>
          </div>
        ) : (
          <p className="ag-muted">{m.agents.loading}</p>
        )}
      </section>
    );
  }

  const info = runInfo(r);
  const project = projects.data?.find((p) => p.id === r.projectId);
  const cancel = async () => {
    setCancelling(true);
    setActionError(await run.act("cloud_agent_cancel", { runId: r.runId }));
    setCancelling(false);
    setConfirmCancel(false);
  };

  return (
    <section className={`ag-panel ag-tone-${toneOf(r.status)}`} data-run-panel data-run={r.runId} data-status={r.status}>
      <header className="ag-panel-head">
        <div className="ag-panel-title">
          <StatusBadge status={r.status} />
          <h2>{r.intentPrompt}</h2>
        </div>
        <div className="ag-panel-tools">
          <button data-action="refresh" disabled={run.refreshing} onClick={() => void run.refresh()}>
            {run.refreshing ? m.agents.refreshing : m.agents.refresh}
          </button>
          {!isTerminal(r.status) && r.status !== "cancel_requested" && (
            <button className="danger" data-action="cancel-run" disabled={cancelling || cloud.control.disabled} title={cloud.control.title} onClick={() => setConfirmCancel(true)}>
              {cancelling ? t().cancelling : t().cancel}
            </button>
          )}
        </div>
      </header>
      <CloudNote availability={cloud.availability} className="ag-error" />
      <References ids={r.referenceAssetIds} />
      <p className="ag-meta">
        <span>{t().created(formatTime(r.createdAt))}</span>
        <span>
          {t().project}：{project ? project.name : r.projectId ?? t().noProject}
        </span>
        {r.projectId && (
          <button className="ag-link" data-action="open-canvas" onClick={() => (location.hash = `#/projects/${encodeURIComponent(r.projectId!)}`)}>
            {t().openCanvas}
          </button>
        )}
        {info.credits !== null && <span>{t().credits(info.credits)}</span>}
      </p>
      {toneOf(r.status) === "running" && (
        <div className="ag-progress" aria-label={info.step ?? undefined}>
          <div className="ag-bar">
            <div className={info.progress === null ? "ag-indeterminate" : ""} style={info.progress === null ? undefined : { width: `${info.progress}%` }} />
          </div>
          {info.step && <span className="ag-muted">{t().step(info.step)}</span>}
        </div>
      )}
      {confirmCancel && (
        <div className="ag-card ag-confirm" role="alertdialog">
          <p>{t().confirmCancel}</p>
          <div className="ag-actions">
            <button onClick={() => setConfirmCancel(false)}>{t().keepRunning}</button>
            <button className="danger" data-action="confirm-cancel" disabled={cancelling} onClick={() => void cancel()}>
              {t().cancel}
            </button>
          </div>
        </div>
      )}
      {(actionError ?? run.state.error) && (
        <p className="ag-error" role="alert" data-run-error>
          {actionError ?? run.state.error}
        </p>
      )}
      {r.status === "failed" && <p className="ag-banner ag-failed">{t().failedRun}</p>}
      {r.status === "cancelled" && <p className="ag-banner ag-cancelled">{t().cancelledRun}</p>}

      {pendingClarifications(r).map((c) => (
        <ClarificationCard key={c.id + c.contextHash} run={run} record={r} c={c} />
      ))}
      {pendingApprovals(r).map((a) => (
        <ApprovalCard key={a.id} run={run} record={r} a={a} />
      ))}
      <LocalTaskCard run={run} record={r} />
      <Results run={run} record={r} />
      <Timeline record={r} />
    </section>
  );
}

function References(props: { ids: string[] }) {
  const refs = useReferences(props.ids);
  if (!props.ids.length) return null;
  const byId = new Map((refs.data ?? []).map((a) => [a.id, a]));
  return (
    <ul className="ag-run-refs" aria-label={t().references}>
      {props.ids.map((id, i) => {
        const a = byId.get(id);
        const src = a ? thumbOf(a) : null;
        return (
          <li key={id} title={a?.name}>
            {src ? <img src={src} alt="" draggable={false} /> : <span className="ag-thumb-empty" />}
            <span>{`@图${i + 1}`}</span>
          </li>
        );
      })}
    </ul>
  );
}

function ClarificationCard(props: { run: RunHandle; record: RunRecord; c: Clarification }) {
  const { c } = props;
  const [answer, setAnswer] = useState(c.recommended ?? "");
  const [busy, setBusy] = useState(false);
  const off = useCloudControl().control;
  const [error, setError] = useState<string | null>(null);
  const input = useRef<HTMLTextAreaElement>(null);
  useEffect(() => input.current?.focus(), []);
  const problem = checkAnswer(answer);
  const send = async () => {
    if (problem) return setError(problem);
    setBusy(true);
    setError(
      await props.run.act("cloud_agent_answer_clarification", {
        runId: props.record.runId,
        clarificationId: c.id,
        contextHash: c.contextHash,
        answer,
      }),
    );
    setBusy(false);
  };
  return (
    <form
      className="ag-card ag-ask"
      data-clarification={c.id}
      onSubmit={(e) => {
        e.preventDefault();
        void send();
      }}
    >
      <h3>{t().clarification}</h3>
      <p className="ag-question">{c.question ?? "—"}</p>
      {c.options.length > 0 && (
        <div className="ag-options">
          {c.options.map((o) => (
            <button type="button" key={o} className={answer === o ? "on" : ""} onClick={() => setAnswer(o)}>
              {o}
            </button>
          ))}
        </div>
      )}
      {c.recommended && <p className="ag-muted">{t().recommended(c.recommended)}</p>}
      <label className="ag-field">
        <span>
          {t().answer}
          <em className={chars(answer.trim()) > MAX_ANSWER ? "ag-over" : ""}>{`${chars(answer.trim())} / ${MAX_ANSWER}`}</em>
        </span>
        <textarea
          ref={input}
          rows={2}
          data-field="answer"
          value={answer}
          placeholder={t().answerHint}
          onChange={(e) => setAnswer(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
              e.preventDefault();
              void send();
            }
          }}
        />
      </label>
      {error && (
        <p className="ag-error" role="alert">
          {error}
        </p>
      )}
      <div className="ag-actions">
        <button type="submit" className="primary" data-action="answer" disabled={busy || !!problem || off.disabled} title={off.title}>
          {busy ? t().sending : t().send}
        </button>
      </div>
    </form>
  );
}

function ApprovalCard(props: { run: RunHandle; record: RunRecord; a: Approval }) {
  const { a } = props;
  const [busy, setBusy] = useState<"approve" | "reject" | null>(null);
  const [error, setError] = useState<string | null>(null);
  const off = useCloudControl().control;
  const decide = async (approve: boolean) => {
    setBusy(approve ? "approve" : "reject");
    setError(await props.run.act("cloud_agent_decide_approval", { runId: props.record.runId, approvalId: a.id, approve }));
    setBusy(null);
  };
  return (
    <div className="ag-card ag-ask" data-approval={a.id}>
      <h3>{t().approval}</h3>
      {a.title && <p className="ag-question">{a.title}</p>}
      {a.summary && <p>{a.summary}</p>}
      <p className="ag-muted">{t().approvalMeta(a.tools, a.credits)}</p>
      {error && (
        <p className="ag-error" role="alert">
          {error}
        </p>
      )}
      <div className="ag-actions">
        <button data-action="reject" disabled={!!busy || off.disabled} title={off.title} onClick={() => void decide(false)}>
          {t().reject}
        </button>
        <button className="primary" data-action="approve" disabled={!!busy || off.disabled} title={off.title} onClick={() => void decide(true)}>
          {t().approve}
        </button>
      </div>
    </div>
  );
}

// The step the cloud hands to this machine runs as soon as the panel sees
// it (the user approved the plan it belongs to); once per task.
function LocalTaskCard(props: { run: RunHandle; record: RunRecord }) {
  const task = localTaskOf(props.record);
  const started = useRef<Set<string>>(new Set());
  const [running, setRunning] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const { act } = props.run;
  const runId = props.record.runId;
  const execute = async () => {
    if (!task) return;
    setRunning(task.callId);
    setError(null);
    setError(await act("cloud_agent_execute_local_task", { runId }));
    setRunning(null);
  };
  useEffect(() => {
    if (!task || started.current.has(task.callId)) return;
    started.current.add(task.callId);
    void execute();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [task?.callId]);
  if (!task) return null;
  const provider = t().providers[task.provider] ?? task.provider;
  return (
    <div className="ag-card" data-local-task={task.callId} data-state={running ? "running" : error ? "failed" : "waiting"}>
      <h3>{t().localTask}</h3>
      {running && <p className="ag-working">{t().localRunning(provider)}</p>}
      {task.prompt && <p className="ag-muted ag-prompt">{task.prompt}</p>}
      {error && (
        <>
          <p className="ag-error" role="alert">
            {t().localFailed}：{error}
          </p>
          <div className="ag-actions">
            <button onClick={() => void execute()}>{t().localRetry}</button>
          </div>
        </>
      )}
    </div>
  );
}

function ArtifactTile(props: { runId: string; a: VisibleArtifact; final: boolean }) {
  const preview = usePreview(props.runId, props.a.id, props.final);
  return (
    <figure className={"ag-artifact" + (props.final ? " final" : "")} data-artifact={props.a.id} data-preview={preview.status}>
      <div className="ag-artifact-img">
        {preview.isSuccess ? (
          <img src={assetUrl(preview.data.path)} alt="" draggable={false} />
        ) : preview.isError ? (
          <span className="ag-error" title={preview.error.message}>
            {t().previewFailed}
          </span>
        ) : (
          <span className="ag-muted">{t().previewing}</span>
        )}
      </div>
      <figcaption>
        {props.final && <span className="ag-chip">{t().final}</span>}
        {preview.isSuccess && preview.data.width && preview.data.height ? <span className="ag-muted">{`${preview.data.width}×${preview.data.height}`}</span> : null}
        {preview.isError && <span className="ag-muted ag-small">{preview.error.message}</span>}
      </figcaption>
    </figure>
  );
}

function Results(props: { run: RunHandle; record: RunRecord }) {
  const r = props.record;
  const qc = useQueryClient();
  const visible = visibleArtifacts(r);
  const final = finalArtifact(r);
  const verdict = verdictOf(r);
  const off = useCloudControl().control;
  const [remark, setRemark] = useState("");
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [ingested, setIngested] = useState<AssetRecord[] | null>(null);
  if (visible.length === 0 && r.status !== "succeeded") return null;

  const feedback = async (action: "accept" | "retry") => {
    const problem = checkFeedback(remark);
    if (problem) return setError(problem);
    setBusy(action);
    setError(await props.run.act("cloud_agent_feedback", { runId: r.runId, feedbackAction: action, text: remark }));
    setBusy(null);
  };
  const ingest = async (only?: string) => {
    setBusy(only ? "final" : "all");
    setError(null);
    try {
      setIngested(await ingestRun(r.runId, only));
      void refreshAfter(qc, EVENT.libraryAssetsChanged);
      await props.run.refresh();
    } catch (e) {
      setError(errorText(e));
      // Part of it may have been filed: the run says what is in.
      await props.run.refresh().catch(() => {});
    } finally {
      setBusy(null);
    }
  };

  return (
    <div className="ag-card" data-results>
      <h3>{t().results}</h3>
      {visible.length === 0 ? (
        <p className="ag-muted">{t().noResults}</p>
      ) : (
        <div className="ag-artifacts">
          {visible.map((a) => (
            <ArtifactTile key={a.id} runId={r.runId} a={a} final={final?.id === a.id} />
          ))}
        </div>
      )}
      {verdict === "decide" && (
        <div className="ag-verdict" data-verdict>
          <p>{t().verdict}</p>
          <label className="ag-field">
            <span>{t().remark}</span>
            <textarea rows={2} data-field="remark" value={remark} onChange={(e) => setRemark(e.target.value)} />
          </label>
          <div className="ag-actions">
            <button data-action="retry-run" disabled={!!busy || off.disabled} title={off.title} onClick={() => void feedback("retry")}>
              {t().retryRun}
            </button>
            <button className="primary" data-action="accept" disabled={!!busy || off.disabled} title={off.title} onClick={() => void feedback("accept")}>
              {t().accept}
            </button>
          </div>
        </div>
      )}
      {verdict === "retrying" && <p className="ag-muted">{t().retrying}</p>}
      {verdict === "ingest" && (
        <div className="ag-ingest" data-ingest={ingested || groupIngested(r) ? "done" : busy ? "running" : "ready"}>
          {ingested || groupIngested(r) ? (
            <div className="ag-actions ag-spread">
              <p className="ag-ok" data-ingested={ingested ? ingested.length : visible.length}>
                {t().ingested(ingested ? ingested.length : visible.length)}
              </p>
              {r.projectId && (
                <button className="primary" data-action="open-canvas-after" onClick={() => (location.hash = `#/projects/${encodeURIComponent(r.projectId!)}`)}>
                  {t().openCanvas}
                </button>
              )}
            </div>
          ) : (
            <>
              {r.finalAssetId && <p className="ag-ok">{t().finalIn}</p>}
              <div className="ag-actions">
                {final && !r.finalAssetId && (
                  <button data-action="ingest-final" disabled={!!busy} onClick={() => void ingest(final.id)}>
                    {busy === "final" ? t().ingesting : t().ingestFinal}
                  </button>
                )}
                <button className="primary" data-action="ingest" disabled={!!busy || visible.length === 0} onClick={() => void ingest()}>
                  {busy === "all" ? t().ingesting : t().ingestAll}
                </button>
              </div>
            </>
          )}
        </div>
      )}
      {/* A failure of an earlier attempt says nothing once the images are in. */}
      {error && !(verdict === "ingest" && (ingested || groupIngested(r))) && (
        <p className="ag-error" role="alert">
          {error}
        </p>
      )}
    </div>
  );
}

function Timeline(props: { record: RunRecord }) {
  const events = eventsOf(props.record);
  return (
    <div className="ag-card ag-timeline" data-timeline>
      <h3>{t().timeline}</h3>
      {events.length === 0 ? (
        <p className="ag-muted">{t().noEvents}</p>
      ) : (
        <ol>
          {events.map((e) => (
            <li key={e.seq} data-event={e.type}>
              <span className="ag-dot" />
              <div>
                <strong>{e.summary ?? e.step ?? e.type}</strong>
                {(e.step || e.progress !== null) && (
                  <span className="ag-muted">
                    {[e.summary ? e.step : null, e.progress !== null ? `${e.progress}%` : null].filter(Boolean).join(" · ")}
                  </span>
                )}
              </div>
            </li>
          ))}
        </ol>
      )}
    </div>
  );
}
