// The files a project refers to outside the library: which moved, which
// changed, each mended where it is listed. The list follows the change
// event, so a mend made elsewhere shows here too.
import { useLayoutEffect, useRef, useState } from "react";
import { assetUrl, openDialog } from "../bridge";
import { m } from "../messages";
import { useProjects } from "./data";
import {
  acceptChanged, addReferencesToProject, copyIntoLibrary, relocate, ROW_HEIGHT, ROW_PITCH, rowsInView, useReferencePages,
  type OutsideRef, type RowRange,
} from "./outside";

// The pictures a reference may point at.
const REFERENCE_EXTENSIONS = ["png", "jpg", "jpeg", "webp", "gif", "bmp"];

interface Props {
  projectId: string | null;
  onProject(projectId: string | null): void;
}

export function References(props: Props) {
  const projects = useProjects();
  const projectId = props.projectId ?? projects.data?.[0]?.id ?? null;
  const scroller = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLUListElement>(null);
  const [range, setRange] = useState<RowRange>(() => rowsInView(0, 0, 0));
  const refs = useReferencePages(projectId, range);
  const count = refs.count ?? 0;
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const measure = () => {
      const top = (list.current?.getBoundingClientRect().top ?? 0) - el.getBoundingClientRect().top;
      const next = rowsInView(count, -top, el.clientHeight);
      setRange((r) => (r.first === next.first && r.last === next.last ? r : next));
    };
    measure();
    el.addEventListener("scroll", measure, { passive: true });
    const resized = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(measure);
    resized?.observe(el);
    return () => {
      el.removeEventListener("scroll", measure);
      resized?.disconnect();
    };
  }, [count]);
  const drawn: number[] = [];
  for (let i = range.first; i < Math.min(range.last, count); i++) drawn.push(i);
  return (
    <div ref={scroller} className="references" data-references={projectId ?? ""} data-loaded={refs.loaded ? "" : undefined}>
      <header className="external-bar">
        <label>
          {m.references.project}
          <select value={projectId ?? ""} data-references-project onChange={(e) => props.onProject(e.target.value || null)}>
            {(projects.data ?? []).map((p) => (
              <option key={p.id} value={p.id}>{p.name || "—"}</option>
            ))}
          </select>
        </label>
        {refs.count !== undefined && <span className="count">{m.references.summary(refs.count, refs.missing, refs.changed)}</span>}
        <button disabled={!projectId || refs.fetching} data-action="recheck" title={m.references.recheckHint} onClick={refs.recheck}>
          {m.references.recheck}
        </button>
      </header>
      <p className="hint">{m.references.hint}</p>
      {projects.data?.length === 0 && <div className="empty-state">{m.references.noProjects}</div>}
      {refs.error && <div className="banner error">{refs.error.message}</div>}
      {refs.count === 0 && <div className="empty-state" data-references-empty>{m.references.empty}</div>}
      <ul ref={list} className="reference-list" style={{ height: count > 0 ? count * ROW_PITCH - (ROW_PITCH - ROW_HEIGHT) : 0 }}>
        {drawn.map((i) => {
          const r = refs.at(i);
          // A row whose page is still being read keeps its place.
          return r ? <Row key={r.asset.id} entry={r} top={i * ROW_PITCH} /> : <li key={`row-${i}`} className="reference pending" style={{ top: i * ROW_PITCH, height: ROW_HEIGHT }} />;
        })}
      </ul>
    </div>
  );
}

function Row({ entry: r, top }: { entry: OutsideRef; top: number }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // The list is read again on the change event the commands emit.
  const run = async (work: () => Promise<unknown>) => {
    setBusy(true);
    setError(null);
    try {
      await work();
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    } finally {
      setBusy(false);
    }
  };
  const chooseMoved = async () => {
    const [path] = await openDialog({ title: m.references.relocateTitle(r.asset.name), filters: [{ name: m.references.filterName, extensions: REFERENCE_EXTENSIONS }] });
    if (path) await relocate(r.asset.id, path);
  };
  const a = r.asset;
  return (
    <li className={"reference " + r.status} data-reference={a.id} data-status={r.status} style={{ top, height: ROW_HEIGHT }}>
      <span className="reference-thumb">{a.thumb_path && r.status !== "missing" ? <img src={assetUrl(a.thumb_path)} alt="" /> : <span>{(a.ext ?? "").toUpperCase()}</span>}</span>
      <span className="reference-facts">
        <strong>{a.name}</strong>
        <small className="reference-path" title={a.store_path ?? ""}><bdi dir="ltr">{a.store_path ?? ""}</bdi></small>
        <span className="reference-state">
          <span className="reference-status" title={r.status}>{m.references.status[r.status] ?? r.status}</span>
          {error && <span className="error" data-reference-error title={error}>{error}</span>}
        </span>
      </span>
      <span className="reference-actions">
        {r.status === "missing" && (
          <button disabled={busy} data-action="relocate" onClick={() => void run(chooseMoved)}>{m.references.relocate}</button>
        )}
        {r.status === "changed" && (
          <button disabled={busy} data-action="accept-changed" title={m.references.acceptHint} onClick={() => void run(() => acceptChanged(r))}>
            {m.references.accept}
          </button>
        )}
        {r.status === "available" && (
          <button disabled={busy} data-action="copy-in" title={m.references.copyHint} onClick={() => void run(() => copyIntoLibrary(a.id))}>
            {m.references.copy}
          </button>
        )}
      </span>
    </li>
  );
}

// Newly registered references joined to a project, where its list of
// references shows them.
export function AddToProject(props: { assetIds: string[]; onOpen(projectId: string): void }) {
  const projects = useProjects();
  const [chosen, setChosen] = useState<string>("");
  const [state, setState] = useState<{ busy: boolean; done: string | null; error: string | null }>({ busy: false, done: null, error: null });
  const projectId = chosen || projects.data?.[0]?.id || "";
  if ((projects.data ?? []).length === 0) return null;
  const add = async () => {
    setState({ busy: true, done: null, error: null });
    try {
      await addReferencesToProject(projectId, props.assetIds);
      setState({ busy: false, done: projectId, error: null });
    } catch (e) {
      setState({ busy: false, done: null, error: e instanceof Error ? e.message : String(e) });
    }
  };
  return (
    <div className="add-to-project" data-add-to-project>
      <select value={projectId} aria-label={m.references.project} onChange={(e) => setChosen(e.target.value)}>
        {(projects.data ?? []).map((p) => (
          <option key={p.id} value={p.id}>{p.name || "—"}</option>
        ))}
      </select>
      <button disabled={state.busy || !projectId} data-action="add-to-project" onClick={() => void add()}>{m.references.addToProject}</button>
      {state.done && (
        <button className="link" data-action="open-references" onClick={() => props.onOpen(state.done!)}>{m.references.openList}</button>
      )}
      {state.error && <span className="error">{state.error}</span>}
    </div>
  );
}
