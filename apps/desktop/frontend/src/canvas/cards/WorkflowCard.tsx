// A workflow card on the canvas: the request it handed to a local agent,
// the state of its run as the back end reads it, and what can be done with
// the result (stop, check a plan draft, answer image generations, import the
// images onto the canvas, run it again).
import { useContext, useEffect, useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { Handle, NodeResizer, Position, type Node, type NodeProps } from "@xyflow/react";
import { errorText } from "../../bridge";
import { m } from "../../messages";
import type { NodeData } from "../model";
import { Actions } from "../nodes";
import { cardState, planProblem, readCard, viewOf, type CardSpec, type CardView } from "./card";
import {
  cancelCard,
  ingestCard,
  POLL_MS,
  rereadResult,
  sendFeedback,
  UNDELIVERED_POLL_MS,
  useCanvasSnapshot,
  useCardResult,
  useGenerationAnswers,
} from "./data";
import { refreshCanvas } from "../data";
import type { Step } from "./generation";

const t = m.agentCards;

export const RERUN_EVENT = "lumenarch:agent-card-rerun";

function ResultText(props: { view: CardView }) {
  const { view } = props;
  if (view.table) {
    const shown = view.table.rows.slice(0, 8);
    return (
      <div className="card-table">
        {view.table.title && <div className="card-table-title">{view.table.title}</div>}
        <table>
          <thead>
            <tr>{view.table.columns.map((c, i) => <th key={i}>{c}</th>)}</tr>
          </thead>
          <tbody>
            {shown.map((r, i) => (
              <tr key={i}>{r.map((c, j) => <td key={j}>{c}</td>)}</tr>
            ))}
          </tbody>
        </table>
        {view.table.rows.length > shown.length && <div className="card-more">{t.moreRows(view.table.rows.length - shown.length)}</div>}
      </div>
    );
  }
  if (!view.text) return null;
  return <div className="card-text nowheel" data-card-text>{view.text}</div>;
}

function GenerationLine(props: { step: Step | null; error: string | null }) {
  const { step, error } = props;
  if (error) return <div className="card-gen error" role="alert">{t.generationError(error)}</div>;
  if (!step || step.kind === "none") return null;
  if (step.kind === "answered") {
    const r = step.response;
    return "images" in r ? (
      <div className="card-gen done">{t.generated(r.images.length)}</div>
    ) : (
      <div className="card-gen error">{t.generationRefused(r.error)}</div>
    );
  }
  const status = step.kind === "running" ? t.genStatus[step.status] ?? step.status : t.genStatus.queued;
  return (
    <div className="card-gen running" data-gen-status={step.kind}>
      <span className="spinner" aria-hidden />
      <span title={step.request.prompt}>{t.generating(status)} · {step.request.prompt}</span>
    </div>
  );
}

// The check of a plan draft: the user lets it through or sends it back with
// a reason; the agent reads that and commits or revises.
function DraftCheck(props: { spec: CardSpec; view: CardView; onSent(): void }) {
  const { spec, view } = props;
  const problem = view.text ? planProblem(view.text) : null;
  const [reason, setReason] = useState(problem ?? "");
  const [sent, setSent] = useState<{ revision: number; ok: boolean } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const revision = view.revision ?? 0;
  useEffect(() => {
    setSent(null);
    setReason(problem ?? "");
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [revision]);
  const send = async (ok: boolean) => {
    setError(null);
    try {
      await sendFeedback(spec.requestId, revision, view.text ?? "", ok ? undefined : reason.trim());
      setSent({ revision, ok });
      props.onSent();
    } catch (e) {
      setError(errorText(e));
    }
  };
  return (
    <div className="card-draft nodrag">
      <div className="card-sub">{t.draft(revision)}</div>
      {sent?.revision === revision ? (
        <div className="card-note">{t.feedbackSent(revision, sent.ok)}</div>
      ) : (
        <>
          <input value={reason} placeholder={t.rejectReason} onChange={(e) => setReason(e.target.value)} aria-label={t.rejectReason} />
          <div className="card-actions">
            <button className="primary" disabled={!!problem} onClick={() => void send(true)}>{t.approve}</button>
            <button disabled={!reason.trim()} onClick={() => void send(false)}>{t.reject}</button>
          </div>
        </>
      )}
      {error && <div className="card-error" role="alert">{error}</div>}
    </div>
  );
}

export function WorkflowCardNode(p: NodeProps<Node<NodeData>>) {
  const actions = useContext(Actions);
  const qc = useQueryClient();
  const node = p.data.node;
  const spec = readCard(p.data.payload);
  if (!spec) return null;
  return <CardBody p={p} spec={spec} node={node} resized={(r) => actions?.resized(p.id, r)} qc={qc} />;
}

function CardBody(props: {
  p: NodeProps<Node<NodeData>>;
  spec: CardSpec;
  node: NodeData["node"];
  resized(r: { x: number; y: number; width: number; height: number }): void;
  qc: ReturnType<typeof useQueryClient>;
}) {
  const { p, spec, node, qc } = props;
  const [commitChecked, setCommitChecked] = useState<boolean | string>(false);
  const result = useCardResult(spec, commitChecked === true);
  const view = viewOf(result.data, spec.delivered);
  const { phase, final, running } = cardState(view, result.data !== undefined, commitChecked, spec.delivered);
  const gen = useGenerationAnswers(spec, result.data !== undefined && !final, view.phase === "undelivered" ? UNDELIVERED_POLL_MS : POLL_MS);
  const [stopping, setStopping] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [ingested, setIngested] = useState<number | null>(null);
  // The canvas as read, for the images this card has placed already.
  const snap = useCanvasSnapshot(node.projectId);
  const placed = (snap?.edges ?? []).filter((e) => e.fromNodeId === node.id && e.kind === "produced").length;

  // A committed plan counts once the back end confirms it matches the check.
  useEffect(() => {
    if (view.phase !== "commit" || commitChecked !== false || view.revision == null || !view.text) return;
    sendFeedback(spec.requestId, view.revision, view.text).then(
      () => setCommitChecked(true),
      (e) => setCommitChecked(errorText(e)),
    );
  }, [view.phase, view.revision, view.text, commitChecked, spec.requestId]);

  const again = () => rereadResult(qc, spec.requestId);
  const stop = async () => {
    setStopping(true);
    try {
      await cancelCard(spec.requestId);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setStopping(false);
      again();
    }
  };
  const doIngest = async () => {
    setBusy(true);
    setError(null);
    try {
      setIngested(await ingestCard(node, spec, snap));
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
      refreshCanvas(qc, node.projectId);
    }
  };
  const rerun = () => window.dispatchEvent(new CustomEvent(RERUN_EVENT, { detail: { spec, from: node } }));

  const sourceLabel = spec.purpose === "agent-text" ? t.source : t.sourceContext;
  return (
    <div className={`cnode cnode-card phase-${phase}` + (p.data.faded ? " faded" : "") + (p.selected ? " selected" : "")} data-node={p.id} data-card={spec.requestId} data-card-phase={phase}>
      <NodeResizer isVisible={p.selected && !node.positionLocked} minWidth={260} minHeight={180} onResizeEnd={(_, r) => props.resized(r)} />
      <Handle type="target" position={Position.Left} />
      <div className="head">{t.head(t.purposeShort[spec.purpose], t.transports[spec.transport])}</div>
      <div className="card-body nowheel">
        <div className="card-instruction" title={spec.instruction}>{spec.instruction}</div>
        {spec.source && (
          <div className="card-source" title={spec.source}>
            <span>{sourceLabel}</span>
            {spec.source}
          </div>
        )}
        {spec.images.length > 0 && <div className="card-sub">{t.references(spec.images.length)}</div>}
        <div className={`card-state state-${phase}`} data-state={phase}>
          {running && <span className="spinner" aria-hidden />}
          <span>{stopping ? t.stopping : t.phase[phase]}</span>
          {spec.sessionTitle && <span className="card-session">{t.session(spec.sessionTitle)}</span>}
        </div>
        {phase === "undelivered" && spec.notice && <div className="card-error">{t.notice(spec.notice)}</div>}
        {phase === "interrupted" && <div className="card-error">{view.error ?? t.interruptedHint}</div>}
        {phase === "failed" && view.error && <div className="card-error" data-card-error>{view.error}</div>}
        {typeof commitChecked === "string" && <div className="card-error">{commitChecked}</div>}
        {phase === "done" && view.phase === "commit" && <div className="card-note">{t.commitChecked}</div>}
        {(phase === "done" || phase === "proposal" || phase === "commit") && <ResultText view={view} />}
        {view.phase === "proposal" && <DraftCheck spec={spec} view={view} onSent={again} />}
        <GenerationLine step={gen.step} error={gen.error} />
        {view.images.length > 0 && (
          <div className="card-images">
            <span className="card-sub">{t.resultImages(view.images.length)}</span>
            <ul>{view.images.map((n) => <li key={n}>{n}</li>)}</ul>
          </div>
        )}
        {ingested != null && <div className="card-note" data-ingested={ingested}>{t.ingested(ingested)}</div>}
        {ingested == null && placed > 0 && <div className="card-note">{t.ingested(placed)}</div>}
        {error && <div className="card-error" role="alert">{error}</div>}
      </div>
      <div className="card-actions nodrag">
        {running && spec.transport === "codex-cli" && (
          <button disabled={stopping} onClick={() => void stop()}>{t.stop}</button>
        )}
        {phase === "done" && view.images.length > 0 && placed < view.images.length && (
          <button className="primary" data-card-ingest disabled={busy} onClick={() => void doIngest()}>{busy ? t.ingesting : t.ingest}</button>
        )}
        {(final || phase === "undelivered") && <button onClick={rerun}>{t.rerun}</button>}
      </div>
      <Handle type="source" position={Position.Right} />
    </div>
  );
}
