// The canvas's panel of local agents: a chat with the agent of the local
// service (or Agent Z, where this platform has it) with the selected images
// and a visual profile, and the smart-refinement runs of the local agent
// worker on the selected image with their checkpoints and resume.
import { useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { errorText, type LocalAgentRun } from "../../bridge";
import { m } from "../../messages";
import { useConfirmedProfiles } from "../../generation/useGeneration";
import { workerMissing } from "./missing";
import type { CanvasContext } from "../Canvas";
import { imagePathsIn, isFinished, readRun } from "./runs";
import { selectedImages } from "./NewCard";
import {
  compilePrompt,
  parseToolResult,
  placePrompt,
  placeRunImage,
  resumeRun,
  sendChat,
  startRefinement,
  takeRun,
  useLatestRun,
  useWorkerHealth,
  useZHealth,
  type AgentModes,
  type ChatTarget,
} from "./data";

const t = m.agentCards;

function ProfileSelect(props: { value: string; onChange(v: string): void }) {
  const profiles = useConfirmedProfiles();
  return (
    <label className="field">
      <span>{t.profile}</span>
      <select value={props.value} onChange={(e) => props.onChange(e.target.value)} name="profile">
        <option value="">{t.noProfile}</option>
        {(profiles.data ?? []).map((p) => <option key={p.id} value={p.id}>{p.name} · v{p.version}</option>)}
      </select>
    </label>
  );
}

interface Sent {
  at: number;
  target: ChatTarget;
  text: string;
  images: number;
  ok: boolean;
  answer: string;
}

function Chat(props: { ctx: CanvasContext; modes: AgentModes }) {
  const images = selectedImages(props.ctx).slice(0, 10);
  const targets = (["qv", "z"] as const).filter((k) => props.modes[k]);
  const [picked, setTarget] = useState<ChatTarget>("qv");
  const target = targets.includes(picked) ? picked : targets[0] ?? "qv";
  const [text, setText] = useState("");
  const [profile, setProfile] = useState("");
  const [busy, setBusy] = useState(false);
  const [log, setLog] = useState<Sent[]>([]);
  // Agent Z's refusal is shown as it gives it.
  const z = useZHealth(target === "z" && props.modes.z);
  const send = async () => {
    const body = text.trim();
    if (!body) return;
    setBusy(true);
    const message = {
      text: body,
      images: images.map((i) => i.path),
      imageNames: images.map((i) => i.name),
      ...(profile ? { visualProfileId: profile } : {}),
    };
    let entry: Sent;
    try {
      const n = await sendChat(target, message);
      entry = { at: Date.now(), target, text: body, images: images.length, ok: n.delivered, answer: n.delivered ? t.sent(n.sessionTitle) : t.notSent(n.notice) };
      if (entry.ok) setText("");
    } catch (e) {
      entry = { at: Date.now(), target, text: body, images: images.length, ok: false, answer: errorText(e) };
    }
    setLog((l) => [entry, ...l].slice(0, 30));
    setBusy(false);
  };
  if (targets.length === 0)
    return (
      <section className="agent-section" data-agent-chat>
        <h3>{t.chat}</h3>
        <div className="hint">{t.chatOff}</div>
      </section>
    );
  return (
    <section className="agent-section" data-agent-chat>
      <h3>{t.chat}</h3>
      <div className="segmented" role="radiogroup" aria-label={t.chatTarget}>
        {targets.map((k) => (
          <button key={k} role="radio" aria-checked={target === k} className={target === k ? "active" : ""} onClick={() => setTarget(k)} data-target={k}>
            {t.targets[k]}
          </button>
        ))}
      </div>
      {target === "z" && (
        <div className={"agent-health" + (z.isError ? " refused" : "")} data-agent-z={z.isError ? "refused" : z.isSuccess ? "ok" : "checking"}>
          {z.isError ? t.zUnavailable(errorText(z.error)) : z.isSuccess ? t.sent(null) : t.zChecking}
        </div>
      )}
      <textarea
        rows={4}
        value={text}
        placeholder={t.chatPlaceholder}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          e.stopPropagation();
          if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) void send();
        }}
        name="chat"
      />
      <div className="hint">{t.chatImages(images.length)}</div>
      <ProfileSelect value={profile} onChange={setProfile} />
      <div className="card-actions">
        <button className="primary" disabled={busy || !text.trim()} onClick={() => void send()} title="Ctrl+Enter">{busy ? t.sending : t.send}</button>
      </div>
      <ul className="chat-log">
        {log.length === 0 && <li className="hint">{t.emptyChat}</li>}
        {log.map((s) => (
          <li key={s.at} className={s.ok ? "ok" : "refused"} data-chat-answer={s.ok ? "ok" : "refused"}>
            <div className="chat-meta">{t.targets[s.target]} · {new Date(s.at).toLocaleTimeString("zh-CN")}{s.images ? ` · ${s.images} 图` : ""}</div>
            <div className="chat-text">{s.text}</div>
            <div className="chat-answer">{s.answer}</div>
          </li>
        ))}
      </ul>
    </section>
  );
}

function RunView(props: { ctx: CanvasContext; run: LocalAgentRun; onRun(r: LocalAgentRun): void }) {
  const { run, ctx } = props;
  const view = readRun(run);
  const [toolResult, setToolResult] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const resume = async (approval?: boolean) => {
    const parsed = parseToolResult(toolResult);
    if (!parsed.ok) {
      setError(t.toolResultBad);
      return;
    }
    setBusy(true);
    setError(null);
    try {
      const next = await resumeRun(run.id, approval, parsed.value);
      setToolResult("");
      props.onRun(next);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const place = async (path: string) => {
    setError(null);
    try {
      if (!(await placeRunImage(ctx, path))) setError(t.notInLibrary);
    } catch (e) {
      setError(errorText(e));
    }
  };
  const paths = imagePathsIn(run.checkpoint);
  return (
    <div className="run-view" data-run={run.id} data-run-status={run.status}>
      <div className="card-sub">{t.latest}</div>
      <div className={`card-state state-${isFinished(run.status) ? "done" : "waiting"}`}>
        <span>{t.status(run.status, run.phase)}</span>
        {isFinished(run.status) && <span className="card-session">{t.finished}</span>}
      </div>
      {view.goal && <div className="card-instruction">{view.goal}</div>}
      <div className="hint">{t.counts(view.modelTurnCount, view.generateAttemptCount, view.spentCredits)}</div>
      <div className="hint">{t.updated(new Date(run.updated_at * 1000).toLocaleString("zh-CN"))} · {t.records(view.records.length)}</div>
      {view.records.length > 0 && (
        <ol className="run-records">
          {view.records.slice(-6).map((r, i) => <li key={i}>{r}</li>)}
        </ol>
      )}
      {paths.length > 0 && (
        <div className="run-images">
          <div className="card-sub">{t.runImages}</div>
          {paths.map((p) => (
            <div key={p} className="run-image">
              <span title={p}>{p.split("/").pop()}</span>
              <button onClick={() => void place(p)}>{t.place}</button>
            </div>
          ))}
        </div>
      )}
      <label className="field">
        <span>{t.toolResult}</span>
        <textarea rows={2} value={toolResult} onChange={(e) => setToolResult(e.target.value)} onKeyDown={(e) => e.stopPropagation()} name="toolResult" />
      </label>
      <div className="card-actions">
        <button className="primary" disabled={busy} onClick={() => void resume(true)}>{t.approveRun}</button>
        <button disabled={busy} onClick={() => void resume(false)}>{t.rejectRun}</button>
        <button disabled={busy} onClick={() => void resume()}>{t.resume}</button>
      </div>
      {busy && <div className="hint"><span className="spinner" aria-hidden /> {t.running}</div>}
      {error && <div className="card-error" role="alert">{error}</div>}
    </div>
  );
}

function Refine(props: { ctx: CanvasContext }) {
  const qc = useQueryClient();
  const targets = props.ctx.selectedNodes.filter((n) => n.kind === "asset" && n.assetId);
  const assetId = targets.length === 1 ? targets[0].assetId! : null;
  const health = useWorkerHealth();
  const missing = workerMissing(health.isError ? errorText(health.error) : null, health.data === undefined ? undefined : health.data === true);
  const latest = useLatestRun(assetId);
  const [goal, setGoal] = useState("");
  const [profile, setProfile] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const setRun = (r: LocalAgentRun) => takeRun(qc, r);
  const start = async () => {
    if (!assetId || !goal.trim()) return;
    setBusy(true);
    setError(null);
    try {
      setRun(await startRefinement(assetId, goal, props.ctx.snapshot.canvas.projectId, profile));
      setGoal("");
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <section className="agent-section" data-agent-refine>
      <h3>{t.refine}</h3>
      <div className={"agent-health" + (missing ? " refused" : "")} data-worker={health.isError ? "refused" : String(health.data ?? "")} data-missing={missing?.kind}>
        {missing ? (
          <>
            <strong>{missing.what}</strong>
            <span className="how">{missing.how}</span>
            {missing.detail && (
              <details>
                <summary>{t.workerMissing.details}</summary>
                <code data-worker-detail>{missing.detail}</code>
              </details>
            )}
          </>
        ) : health.data === true ? t.workerHealth.ok : t.zChecking}
      </div>
      {!assetId ? (
        <div className="hint">{targets.length > 1 ? t.refineOne : t.refineTarget}</div>
      ) : (
        <>
          {latest.isError && <div className="card-error">{errorText(latest.error)}</div>}
          {latest.data ? <RunView ctx={props.ctx} run={latest.data} onRun={setRun} /> : latest.isSuccess && <div className="hint">{t.noRun}</div>}
          <label className="field">
            <span>{t.goal}</span>
            <textarea rows={2} value={goal} placeholder={t.goalHint} onChange={(e) => setGoal(e.target.value)} onKeyDown={(e) => e.stopPropagation()} name="goal" />
          </label>
          <ProfileSelect value={profile} onChange={setProfile} />
          <div className="card-actions">
            <button className="primary" disabled={busy || !goal.trim() || !!missing} onClick={() => void start()}>{busy ? t.running : t.startRun}</button>
          </div>
          {error && <div className="card-error" role="alert">{error}</div>}
        </>
      )}
      <Compile ctx={props.ctx} />
    </section>
  );
}

// The worker's prompt entry point: a prompt written from the user's prompt
// and the selected images, to be placed as a prompt card.
function Compile(props: { ctx: CanvasContext }) {
  const refs = selectedImages(props.ctx).slice(0, 8);
  const [text, setText] = useState("");
  const [out, setOut] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const compile = async () => {
    setBusy(true);
    setError(null);
    try {
      setOut(await compilePrompt(text, refs));
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const toCanvas = async () => {
    if (out) await placePrompt(props.ctx, out);
  };
  return (
    <div className="compile">
      <div className="card-sub">{t.compile}</div>
      <textarea rows={2} value={text} placeholder={t.originalPrompt} onChange={(e) => setText(e.target.value)} onKeyDown={(e) => e.stopPropagation()} name="originalPrompt" />
      <div className="hint">{t.references(refs.length)}</div>
      <div className="card-actions">
        <button disabled={busy || !text.trim()} onClick={() => void compile()}>{busy ? t.running : t.compileRun}</button>
      </div>
      {out && (
        <>
          <div className="card-sub">{t.compiled}</div>
          <div className="card-text">{out}</div>
          <div className="card-actions"><button onClick={() => void toCanvas()}>{t.toCanvas}</button></div>
        </>
      )}
      {error && <div className="card-error" role="alert">{error}</div>}
    </div>
  );
}

export function AgentPanel(props: { ctx: CanvasContext; modes: AgentModes; onClose(): void }) {
  return (
    <aside className="agent-panel" aria-label={t.localPanel} data-agent-panel>
      <header>
        <h2>{t.localPanel}</h2>
        <button onClick={props.onClose} aria-label={m.canvas.close}>×</button>
      </header>
      <Chat ctx={props.ctx} modes={props.modes} />
      <Refine ctx={props.ctx} />
    </aside>
  );
}
