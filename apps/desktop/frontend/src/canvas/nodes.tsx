// The node kinds of the canvas model, as the canvas draws them.
import { createContext, useContext, useEffect, useRef, useState } from "react";
import { Handle, NodeResizer, Position, type Node, type NodeProps } from "@xyflow/react";
import { assetUrl, type AssetRecord } from "../bridge";
import { m } from "../messages";
import type { GroupData, NodeData } from "./model";
import { registerNodeKind } from "./registry";
import { useTypedSave } from "../ui/useTypedSave";
import { ErrorLine, RetryLine } from "../generation/JobLines";
import { providerLabel } from "../generation/jobs";
import { FinishedLines } from "../generation/Finished";
import type { FinishedJob } from "../generation/data";
import { rendered } from "./renders";

// A job whose polls keep failing: how often, why, and when it tries again.
export interface JobRetry {
  attempt: number;
  reason: string;
  detail: string | null;
  nextAt: number;
}

export interface JobState {
  status: string;
  progress?: number | null;
  stage?: string | null;
  error?: string | null;
  retry?: JobRetry | null;
  // Stopped before its result was fetched, and the result can still be.
  retrievable?: boolean;
  // The task queue's row once the job has ended: its cost, its conversation.
  record?: FinishedJob;
}

// What the nodes need from the canvas around them.
export interface CanvasActions {
  asset(id: string | null): AssetRecord | undefined;
  job(id: string | null | undefined): JobState | undefined;
  saveNote(nodeId: string, text: string): void;
  resized(nodeId: string, r: { x: number; y: number; width: number; height: number }): void;
  renameGroup(groupId: string): void;
  resizedGroup(groupId: string, r: { x: number; y: number; width: number; height: number }): void;
  retry(jobId: string): void;
  cancel(jobId: string): void;
  retrieve(jobId: string): void;
}

export const Actions = createContext<CanvasActions | null>(null);

function useActions(): CanvasActions {
  const a = useContext(Actions);
  if (!a) throw new Error("canvas node outside its canvas");
  return a;
}

type N = NodeProps<Node<NodeData>>;

function Frame(props: { p: N; className: string; children: React.ReactNode; minW?: number; minH?: number }) {
  rendered("card");
  const a = useActions();
  const { p } = props;
  return (
    <div
      className={`cnode ${props.className}` + (p.data.faded ? " faded" : "") + (p.selected ? " selected" : "")}
      data-node={p.id}
      data-kind={p.data.node.kind}
    >
      <NodeResizer
        isVisible={p.selected && !p.data.node.positionLocked}
        minWidth={props.minW ?? 60}
        minHeight={props.minH ?? 40}
        onResizeEnd={(_, r) => a.resized(p.id, r)}
      />
      <Handle type="target" position={Position.Left} />
      {props.children}
      <Handle type="source" position={Position.Right} />
    </div>
  );
}

function JobBadge(props: { jobId: string | undefined; status: unknown; finished?: boolean }) {
  const a = useActions();
  const job = a.job(props.jobId);
  const status = job?.status ?? (typeof props.status === "string" ? props.status : undefined);
  if (!status) return null;
  const running = status === "queued" || status === "running" || status === "pending";
  return (
    <div className={`job-state job-${status}`} data-job-status={status}>
      <span>{m.canvas.jobStatus[status as keyof typeof m.canvas.jobStatus] ?? status}</span>
      {running && job?.progress != null && (
        <span className="bar" role="progressbar" aria-valuenow={job.progress} aria-valuemin={0} aria-valuemax={100}>
          <span style={{ width: `${Math.max(0, Math.min(100, job.progress))}%` }} />
        </span>
      )}
      {job?.stage && running && !job.retry && <span className="stage">{job.stage}</span>}
      {job?.retry && running && <RetryLine retry={job.retry} />}
      {job?.error && <ErrorLine text={job.error} />}
      {props.jobId && running && (
        <button className="nodrag" onClick={() => a.cancel(props.jobId!)} title={job?.retry ? m.generation.retrying.stopWaitingHint : undefined}>
          {job?.retry ? m.generation.retrying.stopWaiting : m.canvas.cancel}
        </button>
      )}
      {props.jobId && (status === "failed" || status === "cancelled") && (
        <button className="nodrag" onClick={() => a.retry(props.jobId!)}>{m.canvas.retry}</button>
      )}
      {props.finished && !running && job?.record && <FinishedLines record={job.record} />}
      {props.jobId && !running && job?.retrievable && (
        <button className="nodrag" data-action="retrieve" onClick={() => a.retrieve(props.jobId!)}>{m.generation.retrieve.action}</button>
      )}
    </div>
  );
}

function AssetNode(p: N) {
  const a = useActions();
  const rec = a.asset(p.data.node.assetId);
  const snap = (p.data.payload.snapshot ?? {}) as { name?: string };
  const exec = (p.data.payload.execution ?? {}) as { job_id?: string };
  const src = rec?.thumb_path ?? rec?.store_path;
  const name = rec?.name ?? snap.name ?? "";
  return (
    <Frame p={p} className={`cnode-asset role-${p.data.node.role}`}>
      {src ? <img src={assetUrl(src)} alt={name} draggable={false} /> : <div className="missing">{m.canvas.missingAsset}</div>}
      <div className="caption" title={name}>{name}</div>
      {p.data.node.role !== "reference" && <JobBadge jobId={exec.job_id} status={undefined} />}
    </Frame>
  );
}

function PromptNode(p: N) {
  const text = String(p.data.payload.text ?? "");
  const provider = p.data.payload.provider as string | undefined;
  return (
    <Frame p={p} className="cnode-prompt">
      <div className="head">{m.canvas.prompt}{provider ? ` · ${providerLabel(provider)}` : ""}</div>
      <div className="text">{text}</div>
      <JobBadge jobId={p.data.payload.job_id as string | undefined} status={p.data.payload.status} finished />
    </Frame>
  );
}

function NoteNode(p: N) {
  const a = useActions();
  const stored = String(p.data.payload.text ?? "");
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState(stored);
  const box = useRef<HTMLTextAreaElement>(null);
  useEffect(() => {
    if (!editing) setText(stored);
  }, [stored, editing]);
  useEffect(() => {
    if (editing) box.current?.focus();
  }, [editing]);
  // What the note held when its editing began, and whether typed text went
  // out since: Escape goes back to it.
  const before = useRef(stored);
  const sent = useRef(false);
  const flush = useTypedSave(
    text,
    (t) => {
      sent.current = true;
      a.saveNote(p.id, t);
    },
    { active: editing, saved: stored },
  );
  const finish = () => {
    flush();
    setEditing(false);
  };
  return (
    <Frame p={p} className={`cnode-note note-${p.data.payload.note_type ?? "text"}`}>
      {typeof p.data.payload.title === "string" && <div className="head">{p.data.payload.title}</div>}
      {editing ? (
        <textarea
          ref={box}
          className="nodrag nowheel"
          value={text}
          onChange={(e) => setText(e.target.value)}
          onBlur={finish}
          onKeyDown={(e) => {
            e.stopPropagation();
            if (e.key === "Escape") {
              setText(before.current);
              if (sent.current) a.saveNote(p.id, before.current);
              setEditing(false);
            } else if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) finish();
          }}
        />
      ) : (
        <div
          className="text"
          onDoubleClick={() => {
            before.current = stored;
            sent.current = false;
            setEditing(true);
          }}
        >
          {stored || <span className="placeholder">{m.canvas.notePlaceholder}</span>}
        </div>
      )}
    </Frame>
  );
}

function AgentGroupNode(p: N) {
  const pl = p.data.payload as { skill_id?: string; status?: string; current_step?: string; progress?: number };
  return (
    <Frame p={p} className="cnode-agent">
      <div className="head">{m.canvas.agent} · {pl.skill_id ?? ""}</div>
      {pl.current_step && <div className="text">{pl.current_step}</div>}
      <div className={`job-state job-${pl.status}`} data-job-status={pl.status}>
        <span>{m.canvas.jobStatus[pl.status as keyof typeof m.canvas.jobStatus] ?? pl.status}</span>
        {pl.progress != null && (
          <span className="bar" role="progressbar" aria-valuenow={pl.progress}>
            <span style={{ width: `${Math.min(100, pl.progress)}%` }} />
          </span>
        )}
      </div>
    </Frame>
  );
}

function GroupFrame(p: NodeProps<Node<GroupData>>) {
  const a = useActions();
  return (
    <div className={"group-frame" + (p.selected ? " selected" : "")} data-group={p.id}>
      <NodeResizer isVisible={p.selected} minWidth={80} minHeight={60} onResizeEnd={(_, r) => a.resizedGroup(p.id, r)} />
      <div className="group-title" onDoubleClick={() => a.renameGroup(p.id)} title={m.canvas.renameGroupHint}>
        {p.data.group.name}
        <span className="count">{p.data.memberIds.length}</span>
      </div>
    </div>
  );
}

registerNodeKind("asset", AssetNode);
registerNodeKind("prompt", PromptNode);
registerNodeKind("note", NoteNode);
registerNodeKind("agent_group", AgentGroupNode);
registerNodeKind("group-frame", GroupFrame);
