// The start of a run: intent, references, the project canvas it lands on,
// ratio, visual profile and the HTML output the cloud renders.
import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useMemo, useReducer, useRef, useState, type DragEvent } from "react";
import { errorText } from "../bridge";
import type { HtmlLayoutOptions } from "../bridge/commands.gen";
import { DRAG_TYPE, thumbOf } from "../library/Grid";
import { m } from "../messages";
import { useProjectList } from "../projects/data";
import { CloudNote, useCloudControl } from "../ui/CloudNote";
import { createThread, startRun, useConfirmedProfiles, useReferences, useThreads } from "./data";
import { draftOf, droppedIds, initialForm, mention as mentionIn, reduceForm } from "./form";
import { CAPTURE_MODES, chars, checkStart, MAX_INTENT, MAX_REFERENCES, RATIOS, type RunRecord } from "./model";

const t = () => m.agents.start;
export function StartForm(props: { initialRefs: string[]; initialProject?: string | null; initialThread?: string | null; empty: boolean; onStarted(r: RunRecord): void; onCancel?: () => void }) {
  const [form, send] = useReducer(reduceForm, null, () => initialForm(props.initialRefs, props.initialProject ?? null, props.initialThread ?? null));
  const { refIds, intent, projectId, threadId, ratio, profileId, mode, html, source } = form;
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const intentRef = useRef<HTMLTextAreaElement>(null);
  const qc = useQueryClient();

  const projects = useProjectList();
  const refs = useReferences(refIds);
  const profiles = useConfirmedProfiles();
  const threads = useThreads(projectId);

  // The first project and its first thread, until the user picks.
  useEffect(() => {
    if (projects.data) send({ type: "projectsRead", ids: projects.data.map((p) => p.id) });
  }, [projects.data, projectId]);
  useEffect(() => {
    if (threads.data) send({ type: "threadsRead", ids: threads.data.map((x) => x.id) });
  }, [threads.data, threadId]);
  useEffect(() => intentRef.current?.focus(), []);

  const byId = useMemo(() => new Map((refs.data ?? []).map((a) => [a.id, a])), [refs.data]);
  const draft = draftOf(form, byId);
  const references = draft.references;
  // A run is the cloud's: without it (or signed out) the form says so first.
  const cloud = useCloudControl();
  const problem = checkStart(draft);

  const mention = (token: string) => {
    const el = intentRef.current;
    const next = mentionIn(intent, el?.selectionStart ?? intent.length, token);
    send({ type: "intent", value: next.intent });
    requestAnimationFrame(() => {
      el?.focus();
      el?.setSelectionRange(next.caret, next.caret);
    });
  };

  const onDrop = (e: DragEvent) => {
    const raw = e.dataTransfer.getData(DRAG_TYPE);
    if (!raw) return;
    e.preventDefault();
    const ids = droppedIds(raw);
    if (ids) send({ type: "dropped", ids });
  };

  const submit = async () => {
    if (cloud.control.disabled) return;
    if (problem || busy) {
      setError(problem);
      return;
    }
    setBusy(true);
    setError(null);
    try {
      let thread = threadId!;
      if (thread === "new") {
        thread = await createThread(qc, projectId!, t().threadTitle);
        send({ type: "thread", id: thread });
      }
      props.onStarted(await startRun(draft, thread));
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const num = (v: string): number | null => (v.trim() === "" ? null : Number(v));
  const setHtmlField = <K extends keyof HtmlLayoutOptions>(k: K, v: HtmlLayoutOptions[K]) => send({ type: "html", patch: { [k]: v } });
  const slices = html.captureMode === "full_page_and_slices";

  return (
    <form
      className="ag-start"
      data-start-form
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
      onKeyDown={(e) => {
        if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
          e.preventDefault();
          void submit();
        }
      }}
    >
      <h2>{t().heading}</h2>
      <CloudNote availability={cloud.availability} className="ag-error" />
      {props.empty && <p className="ag-muted">{m.agents.emptyHint}</p>}

      <label className="ag-field">
        <span>
          {t().intent}
          <em className={chars(intent.trim()) > MAX_INTENT ? "ag-over" : ""}>{t().count(chars(intent.trim()), MAX_INTENT)}</em>
        </span>
        <textarea ref={intentRef} data-field="intent" rows={4} value={intent} placeholder={t().intentHint} onChange={(e) => send({ type: "intent", value: e.target.value })} />
      </label>

      <div className="ag-field" onDragOver={(e) => e.dataTransfer.types.includes(DRAG_TYPE) && e.preventDefault()} onDrop={onDrop}>
        <span>
          {t().references}
          <em className={refIds.length > MAX_REFERENCES ? "ag-over" : ""}>{t().referencesHint(refIds.length, MAX_REFERENCES)}</em>
        </span>
        {refIds.length === 0 ? (
          <p className="ag-muted ag-drop">{t().noReferences}</p>
        ) : (
          <ul className="ag-refs" data-references>
            {references.map((r, i) => {
              const a = byId.get(r.assetId);
              const src = a ? thumbOf(a) : null;
              return (
                <li key={r.assetId} className={i >= MAX_REFERENCES ? "ag-over" : ""} data-ref={r.assetId}>
                  {src ? <img src={src} alt="" draggable={false} /> : <span className="ag-thumb-empty" />}
                  <button type="button" className="ag-link" title={t().mention(r.token)} disabled={mode === "rewrite"} onClick={() => mention(r.token)}>
                    @{r.token}
                  </button>
                  <button type="button" className="ag-x" aria-label={t().removeReference} title={t().removeReference} onClick={() => send({ type: "removeRef", id: r.assetId })}>
                    ×
                  </button>
                </li>
              );
            })}
          </ul>
        )}
      </div>

      <div className="ag-row">
        <label className="ag-field">
          <span>{t().project}</span>
          {projects.isSuccess && projects.data.length === 0 ? (
            <p className="ag-muted">{t().noProjects}</p>
          ) : (
            <select data-field="project" value={projectId ?? ""} onChange={(e) => send({ type: "project", id: e.target.value || null })}>
              {!projectId && <option value="">{t().chooseProject}</option>}
              {(projects.data ?? []).map((p) => (
                <option key={p.id} value={p.id}>{p.name || p.id}</option>
              ))}
            </select>
          )}
        </label>
        <label className="ag-field">
          <span>{t().thread}</span>
          <select data-field="thread" value={threadId ?? ""} disabled={!projectId} onChange={(e) => send({ type: "thread", id: e.target.value || null })}>
            {(threads.data ?? []).map((x) => (
              <option key={x.id} value={x.id}>{x.title || x.id}</option>
            ))}
            <option value="new">{t().newThread}</option>
          </select>
        </label>
      </div>

      <div className="ag-row">
        <label className="ag-field">
          <span>{t().ratio}</span>
          <select data-field="ratio" value={ratio} onChange={(e) => send({ type: "ratio", value: e.target.value })}>
            <option value="">{t().anyRatio}</option>
            {RATIOS.map((r) => (
              <option key={r} value={r}>{r}</option>
            ))}
          </select>
        </label>
        <label className="ag-field">
          <span title={t().profileHint}>{t().profile}</span>
          <select data-field="profile" value={profileId ?? ""} disabled={mode === "rewrite"} onChange={(e) => send({ type: "profile", id: e.target.value || null })}>
            <option value="">{t().noProfile}</option>
            {(profiles.data ?? []).map((p) => (
              <option key={p.id} value={p.id}>{`${p.name} · v${p.version}`}</option>
            ))}
          </select>
        </label>
        <div className="ag-field">
          <span>{t().mode}</span>
          <div className="ag-seg" role="radiogroup">
            {(["design", "rewrite"] as const).map((k) => (
              <button key={k} type="button" role="radio" aria-checked={mode === k} className={mode === k ? "on" : ""} data-mode={k} onClick={() => send({ type: "mode", value: k })}>
                {t()[k]}
              </button>
            ))}
          </div>
        </div>
      </div>

      {mode === "rewrite" && (
        <label className="ag-field">
          <span>
            {t().rewriteSource}
            <em>{t().rewriteHint}</em>
          </span>
          <textarea data-field="rewrite" rows={5} value={source} onChange={(e) => send({ type: "source", value: e.target.value })} />
        </label>
      )}

      <fieldset className="ag-html">
        <legend>{t().html}</legend>
        <label className="ag-field">
          <span>{t().width}</span>
          <input type="number" data-field="width" min={320} max={2400} value={html.viewportWidth} onChange={(e) => setHtmlField("viewportWidth", Number(e.target.value))} />
        </label>
        <label className="ag-field">
          <span>{t().height}</span>
          <input type="number" data-field="height" min={240} max={4000} value={html.viewportHeight} onChange={(e) => setHtmlField("viewportHeight", Number(e.target.value))} />
        </label>
        <label className="ag-field">
          <span>{t().scale}</span>
          <select data-field="scale" value={html.deviceScaleFactor} onChange={(e) => setHtmlField("deviceScaleFactor", Number(e.target.value))}>
            <option value={1}>1×</option>
            <option value={2}>2×</option>
          </select>
        </label>
        <label className="ag-field">
          <span>{t().capture}</span>
          <select
            data-field="capture"
            value={html.captureMode}
            onChange={(e) => send({ type: "capture", mode: e.target.value })}
          >
            {CAPTURE_MODES.map((c) => (
              <option key={c} value={c}>{t().captureModes[c]}</option>
            ))}
          </select>
        </label>
        {slices && (
          <>
            <label className="ag-field">
              <span>{t().sliceHeight}</span>
              <input type="number" data-field="slice" min={200} max={4000} value={html.sliceHeight ?? ""} onChange={(e) => setHtmlField("sliceHeight", num(e.target.value))} />
            </label>
            <label className="ag-field">
              <span>{t().overlap}</span>
              <input type="number" data-field="overlap" min={0} max={200} value={html.overlap ?? ""} onChange={(e) => setHtmlField("overlap", num(e.target.value))} />
            </label>
          </>
        )}
        <label className="ag-field">
          <span>{t().background}</span>
          <select data-field="background" value={html.background} onChange={(e) => setHtmlField("background", e.target.value)}>
            <option value="opaque">{t().opaque}</option>
            <option value="transparent">{t().transparent}</option>
          </select>
        </label>
      </fieldset>

      {(error ?? (intent.trim() ? problem : null)) && (
        <p className="ag-error" role="alert" data-start-error>
          {error ?? problem}
        </p>
      )}
      <div className="ag-actions">
        {props.onCancel && (
          <button type="button" onClick={props.onCancel}>
            {t().cancel}
          </button>
        )}
        <button type="submit" className="primary" data-action="start" disabled={busy || !!problem || cloud.control.disabled} title={cloud.control.title}>
          {busy ? t().starting : t().submit}
        </button>
      </div>
    </form>
  );
}
