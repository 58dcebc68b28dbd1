// A workflow card on the canvas: the request it handed to a local agent,
// the state of its run as the back end reads it, and what can be done with
// the result (stop, check a plan draft, answer image generations, import the
// images onto the canvas, run it again).
import { useContext, useEffect, useRef, useState } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { Handle, NodeResizer, Position, type Node, type NodeProps } from "@xyflow/react";
import { invoke } from "../../bridge";
import { m } from "../../messages";
import { assetPayload, assetSize, newId, type CanvasSnapshot, type NodeData } from "../model";
import { Actions } from "../nodes";
import { isFinal, planProblem, readCard, viewOf, type CardSpec, type CardView } from "./card";
import { answerStep, type Step } from "./generation";

const t = m.agentCards;
const POLL_MS = 2000;
// A card the agent never got may still be picked up by hand from the inbox;
// it is asked after less often.
const UNDELIVERED_POLL_MS = 10000;

export const RERUN_EVENT = "lumenarch:agent-card-rerun";

export const resultKey = (requestId: string) => ["agent-card", requestId, "result"] as const;

function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

// The result of a card, asked again every two seconds until nothing more
// can come for it.
function useResult(spec: CardSpec, commitChecked: boolean) {
  return useQuery({
    queryKey: resultKey(spec.requestId),
    queryFn: async () => (await invoke("agent_qv_workflow_result", { requestId: spec.requestId })) ?? null,
    refetchInterval: (q) => {
      if (q.state.data === undefined) return POLL_MS;
      const v = viewOf(q.state.data, spec.delivered);
      if (isFinal(v, commitChecked)) return false;
      return v.phase === "undelivered" ? UNDELIVERED_POLL_MS : POLL_MS;
    },
    refetchIntervalInBackground: true,
    retry: false,
  });
}

// Answers the agent's generation requests while its card runs.
function useGenerationAnswers(spec: CardSpec, active: boolean, every: number): { step: Step | null; error: string | null } {
  const [step, setStep] = useState<Step | null>(null);
  const [error, setError] = useState<string | null>(null);
  const starting = useRef(new Map<string, Promise<string | null>>());
  useEffect(() => {
    if (!active || spec.purpose !== "agent-text") return;
    let stop = false;
    let timer: number | undefined;
    const tick = async () => {
      try {
        const s = await answerStep(spec.requestId, spec.imageProvider, starting.current);
        if (stop) return;
        setError(null);
        // The last answer stays in view until the agent asks again.
        setStep((prev) => (s.kind === "none" && prev?.kind === "answered" ? prev : s));
      } catch (e) {
        if (!stop) setError(errorText(e));
      }
      if (!stop) timer = window.setTimeout(tick, every);
    };
    void tick();
    return () => {
      stop = true;
      window.clearTimeout(timer);
    };
  }, [active, every, spec.purpose, spec.requestId, spec.imageProvider]);
  return { step, error };
}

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
      await invoke("agent_qv_workflow_feedback", {
        requestId: spec.requestId,
        revision,
        text: view.text ?? "",
        ...(ok ? {} : { error: reason.trim() }),
      });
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

// The images of a result become library assets and output images of the
// card on the canvas, to its right; an image already there is not placed
// twice.
async function ingest(card: NodeData["node"], spec: CardSpec, snap: CanvasSnapshot | undefined): Promise<number> {
  const records = await invoke("agent_qv_workflow_ingest_images", { requestId: spec.requestId });
  const produced = new Set(
    (snap?.edges ?? [])
      .filter((e) => e.fromNodeId === card.id && e.kind === "produced")
      .map((e) => snap?.nodes.find((n) => n.id === e.toNodeId && n.hiddenAt == null)?.assetId)
      .filter((x): x is string => !!x),
  );
  let x = card.x + card.width + 60;
  let ordinal = produced.size;
  const z = Math.max(0, ...(snap?.nodes ?? []).map((n) => n.zIndex)) + 1;
  for (const a of records) {
    if (produced.has(a.id)) continue;
    produced.add(a.id);
    const size = assetSize(a.width, a.height);
    const id = newId("n");
    await invoke("project_canvas_node_create", {
      value: {
        id,
        projectId: card.projectId,
        ...(card.threadId ? { threadId: card.threadId } : {}),
        kind: "asset",
        assetId: a.id,
        role: "output",
        payloadJson: assetPayload(a.name, a.width, a.height),
        x: Math.round(x),
        y: Math.round(card.y),
        ...size,
        zIndex: z + ordinal,
        positionLocked: false,
      },
    });
    if (card.threadId)
      await invoke("project_canvas_edge_create", {
        value: { id: newId("e"), projectId: card.projectId, threadId: card.threadId, fromNodeId: card.id, toNodeId: id, kind: "produced", ordinal },
      });
    ordinal++;
    x += size.width + 24;
  }
  return records.length;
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
  const result = useResult(spec, commitChecked === true);
  const view = viewOf(result.data, spec.delivered);
  const final = result.data !== undefined && isFinal(view, commitChecked === true);
  const gen = useGenerationAnswers(spec, result.data !== undefined && !final, view.phase === "undelivered" ? UNDELIVERED_POLL_MS : POLL_MS);
  const [stopping, setStopping] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [ingested, setIngested] = useState<number | null>(null);
  // The canvas as read, for the images this card has placed already.
  const snap = useQuery({ queryKey: ["project_canvas_get", node.projectId], queryFn: () => invoke("project_canvas_get", { projectId: node.projectId }), enabled: false }).data;
  const placed = (snap?.edges ?? []).filter((e) => e.fromNodeId === node.id && e.kind === "produced").length;

  // A committed plan counts once the back end confirms it matches the check.
  useEffect(() => {
    if (view.phase !== "commit" || commitChecked !== false || view.revision == null || !view.text) return;
    invoke("agent_qv_workflow_feedback", { requestId: spec.requestId, revision: view.revision, text: view.text }).then(
      () => setCommitChecked(true),
      (e) => setCommitChecked(errorText(e)),
    );
  }, [view.phase, view.revision, view.text, commitChecked, spec.requestId]);

  const again = () => void qc.invalidateQueries({ queryKey: resultKey(spec.requestId) });
  const stop = async () => {
    setStopping(true);
    try {
      await invoke("agent_qv_workflow_cancel", { requestId: spec.requestId });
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
      setIngested(await ingest(node, spec, snap));
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
      void qc.invalidateQueries({ queryKey: ["project_canvas_get", node.projectId] });
    }
  };
  const rerun = () => window.dispatchEvent(new CustomEvent(RERUN_EVENT, { detail: { spec, from: node } }));

  const phase = commitChecked === true && view.phase === "commit" ? "done" : view.phase;
  const running = !final && spec.delivered && (phase === "waiting" || phase === "proposal" || phase === "commit");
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
