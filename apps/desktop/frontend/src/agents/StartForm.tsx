// The start of a run: intent, references, the project canvas it lands on,
// ratio, visual profile and the HTML output the cloud renders.
import { useQuery } from "@tanstack/react-query";
import { useEffect, useMemo, useRef, useState, type DragEvent } from "react";
import { invoke, type AssetRecord } from "../bridge";
import type { HtmlLayoutOptions } from "../bridge/commands.gen";
import { DRAG_TYPE, thumbOf } from "../library/Grid";
import { m } from "../messages";
import { useProjectList } from "../projects/data";
import { fetchProfiles, sharedKeys } from "../ui/shared";
import { CloudNote, useCloudControl } from "../ui/CloudNote";
import {
  CAPTURE_MODES,
  chars,
  checkStart,
  DEFAULT_HTML,
  isRunRecord,
  MAX_INTENT,
  MAX_REFERENCES,
  RATIOS,
  startArgs,
  type RunRecord,
  type StartDraft,
} from "./model";

const t = () => m.agents.start;
const errorOf = (e: unknown) => (e instanceof Error ? e.message : String(e));

interface ProfileItem {
  id: string;
  name: string;
  version: number;
  status: string;
}
function newThreadId(): string {
  const c = globalThis.crypto;
  return "t-" + (typeof c?.randomUUID === "function" ? c.randomUUID() : Date.now().toString(36) + Math.random().toString(36).slice(2));
}

// The token by which the intent mentions a reference: its name without
// extension and spaces.
function tokenOf(a: AssetRecord | undefined, index: number): string {
  const base = (a?.name ?? "").replace(/\.[^.]+$/, "").replace(/[\s@]+/g, "");
  return base || `参考${index + 1}`;
}

export function StartForm(props: { initialRefs: string[]; initialProject?: string | null; initialThread?: string | null; empty: boolean; onStarted(r: RunRecord): void; onCancel?: () => void }) {
  const [refIds, setRefIds] = useState<string[]>(props.initialRefs);
  const [intent, setIntent] = useState("");
  const [projectId, setProjectId] = useState<string | null>(props.initialProject ?? null);
  const [threadId, setThreadId] = useState<string | null>(props.initialThread ?? null);
  const [ratio, setRatio] = useState("");
  const [profileId, setProfileId] = useState<string | null>(null);
  const [mode, setMode] = useState<"design" | "rewrite">("design");
  const [html, setHtml] = useState<HtmlLayoutOptions>(DEFAULT_HTML);
  const [source, setSource] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const intentRef = useRef<HTMLTextAreaElement>(null);

  const projects = useProjectList();
  const refs = useQuery({
    queryKey: ["agents", "refs", refIds.join(",")],
    queryFn: () => (refIds.length ? invoke("get_assets_by_ids", { assetIds: refIds }) : Promise.resolve([] as AssetRecord[])),
  });
  const profiles = useQuery({
    queryKey: sharedKeys.profiles,
    queryFn: () => fetchProfiles(),
    select: (list: ProfileItem[]) => list.filter((p) => p.status === "confirmed"),
  });
  const threads = useQuery({
    queryKey: ["agents", "threads", projectId],
    enabled: !!projectId,
    queryFn: async () => {
      const snap = await invoke("project_canvas_get", { projectId: projectId! });
      return (snap.threads ?? []).filter((x) => x.archivedAt == null);
    },
  });

  // The first project and its first thread, until the user picks.
  useEffect(() => {
    if (!projectId && projects.data?.length) setProjectId(projects.data[0].id);
  }, [projects.data, projectId]);
  useEffect(() => {
    if (!threads.data) return;
    if (!threadId || (threadId !== "new" && !threads.data.some((x) => x.id === threadId))) setThreadId(threads.data[0]?.id ?? "new");
  }, [threads.data, threadId]);
  useEffect(() => intentRef.current?.focus(), []);

  const byId = useMemo(() => new Map((refs.data ?? []).map((a) => [a.id, a])), [refs.data]);
  const references = refIds.map((id, i) => ({ assetId: id, token: tokenOf(byId.get(id), i) }));
  const draft: StartDraft = { intent, references, projectId, threadId, ratio, visualProfileId: profileId, mode, html, rewriteSource: source };
  // A run is the cloud's: without it (or signed out) the form says so first.
  const cloud = useCloudControl();
  const problem = checkStart(draft);

  const mention = (token: string) => {
    const el = intentRef.current;
    const at = el?.selectionStart ?? intent.length;
    const word = `@${token} `;
    setIntent(intent.slice(0, at) + word + intent.slice(at));
    requestAnimationFrame(() => {
      el?.focus();
      el?.setSelectionRange(at + word.length, at + word.length);
    });
  };

  const onDrop = (e: DragEvent) => {
    const raw = e.dataTransfer.getData(DRAG_TYPE);
    if (!raw) return;
    e.preventDefault();
    try {
      const ids = JSON.parse(raw) as unknown;
      if (Array.isArray(ids)) setRefIds((old) => [...old, ...ids.filter((x): x is string => typeof x === "string" && !old.includes(x))]);
    } catch {
      /* not ours */
    }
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
        thread = newThreadId();
        await invoke("project_thread_create", { value: { id: thread, projectId: projectId!, title: t().threadTitle, origin: "direct" } });
        setThreadId(thread);
        void threads.refetch();
      }
      const r = await invoke("cloud_agent_start", startArgs(draft, thread));
      if (!isRunRecord(r)) throw new Error("cloud_agent_start");
      props.onStarted(r);
    } catch (e) {
      setError(errorOf(e));
    } finally {
      setBusy(false);
    }
  };

  const num = (v: string): number | null => (v.trim() === "" ? null : Number(v));
  const setHtmlField = <K extends keyof HtmlLayoutOptions>(k: K, v: HtmlLayoutOptions[K]) => setHtml((h) => ({ ...h, [k]: v }));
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
        <textarea ref={intentRef} data-field="intent" rows={4} value={intent} placeholder={t().intentHint} onChange={(e) => setIntent(e.target.value)} />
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
                  <button type="button" className="ag-x" aria-label={t().removeReference} title={t().removeReference} onClick={() => setRefIds((old) => old.filter((x) => x !== r.assetId))}>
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
            <select data-field="project" value={projectId ?? ""} onChange={(e) => { setProjectId(e.target.value || null); setThreadId(null); }}>
              {!projectId && <option value="">{t().chooseProject}</option>}
              {(projects.data ?? []).map((p) => (
                <option key={p.id} value={p.id}>{p.name || p.id}</option>
              ))}
            </select>
          )}
        </label>
        <label className="ag-field">
          <span>{t().thread}</span>
          <select data-field="thread" value={threadId ?? ""} disabled={!projectId} onChange={(e) => setThreadId(e.target.value || null)}>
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
          <select data-field="ratio" value={ratio} onChange={(e) => setRatio(e.target.value)}>
            <option value="">{t().anyRatio}</option>
            {RATIOS.map((r) => (
              <option key={r} value={r}>{r}</option>
            ))}
          </select>
        </label>
        <label className="ag-field">
          <span title={t().profileHint}>{t().profile}</span>
          <select data-field="profile" value={profileId ?? ""} disabled={mode === "rewrite"} onChange={(e) => setProfileId(e.target.value || null)}>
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
              <button key={k} type="button" role="radio" aria-checked={mode === k} className={mode === k ? "on" : ""} data-mode={k} onClick={() => setMode(k)}>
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
          <textarea data-field="rewrite" rows={5} value={source} onChange={(e) => setSource(e.target.value)} />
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
            onChange={(e) => {
              const mode = e.target.value;
              setHtml((h) => (mode === "full_page_and_slices" ? { ...h, captureMode: mode, sliceHeight: h.sliceHeight ?? 1200, overlap: h.overlap ?? 0 } : { ...h, captureMode: mode, sliceHeight: null, overlap: null }));
            }}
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
