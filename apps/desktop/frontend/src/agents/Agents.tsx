// The cloud agent screen: the runs this machine started, a form that starts
// one from an intent and library references, and a panel that follows one
// run to its end (questions answered, plans decided, images ingested).
import { useQueryClient } from "@tanstack/react-query";
import { useCallback, useEffect, useState } from "react";
import { m } from "../messages";
import { hashQuery } from "../ui/address";
import { formatTime, StatusBadge } from "./bits";
import { takeStarted, useLatestRun, useRuns } from "./data";
import type { RunRecord } from "./model";
import { RunPanel } from "./RunPanel";
import { StartForm } from "./StartForm";
import "./agents.css";

const t = () => m.agents;

// "#/agents?run=<id>", "#/agents?new=1&refs=a,b"; a canvas may add
// "&project=<id>&thread=<id>" to start the run on its thread.
function setAddress(p: URLSearchParams) {
  const s = p.toString();
  const next = "#/agents" + (s ? "?" + s : "");
  if (location.hash !== next) history.replaceState(null, "", next);
}

export function Agents() {
  const qc = useQueryClient();
  const [view, setView] = useState<{ run: string | null; refs: string[] | null }>(() => {
    const p = hashQuery(location.hash);
    const refs = p.get("refs");
    return { run: p.get("run"), refs: p.get("new") || refs ? (refs ? refs.split(",").filter(Boolean) : []) : null };
  });
  const runs = useRuns();
  // The screen opens on the newest run, asked for alone.
  const latest = useLatestRun();

  // A new address of this screen (the library hands references over) while it is open.
  useEffect(() => {
    const onHash = () => {
      if (!location.hash.startsWith("#/agents")) return;
      const p = hashQuery(location.hash);
      const refs = p.get("refs");
      if (p.get("new") || refs) setView({ run: null, refs: refs ? refs.split(",").filter(Boolean) : [] });
      else if (p.get("run")) setView({ run: p.get("run"), refs: null });
    };
    window.addEventListener("hashchange", onHash);
    return () => window.removeEventListener("hashchange", onHash);
  }, []);

  useEffect(() => {
    const p = new URLSearchParams();
    if (view.refs) {
      const was = hashQuery(location.hash);
      p.set("new", "1");
      for (const k of ["project", "thread"]) if (was.get(k)) p.set(k, was.get(k)!);
      if (view.refs.length) p.set("refs", view.refs.join(","));
    } else if (view.run) p.set("run", view.run);
    setAddress(p);
  }, [view]);

  // Without a chosen run, the newest is shown; without any, the form.
  const list = runs.data ?? [];
  const newest = latest.data ?? list[0] ?? null;
  const shownRun = view.refs ? null : view.run ?? newest?.runId ?? null;
  const showForm = view.refs !== null || (runs.isSuccess && list.length === 0 && !newest);

  const started = useCallback(
    (r: RunRecord) => {
      takeStarted(qc, r);
      setView({ run: r.runId, refs: null });
    },
    [qc],
  );

  return (
    <div className="agents" data-screen="agents">
      <aside className="ag-list">
        <header>
          <h2>{t().title}</h2>
          <button className="primary" data-action="new-run" onClick={() => setView({ run: null, refs: [] })}>
            {t().newRun}
          </button>
        </header>
        <h3>{t().runs}</h3>
        {runs.isPending && <p className="ag-muted">{t().loading}</p>}
        {runs.isError && (
          <div className="ag-error" role="alert">
            <p>{t().listError}：{runs.error.message}</p>
            <button onClick={() => void runs.refetch()}>{t().retry}</button>
          </div>
        )}
        {runs.isSuccess && list.length === 0 && <p className="ag-muted">{t().emptyTitle}</p>}
        <ul>
          {list.map((r) => (
            <li key={r.runId}>
              <button
                className={"ag-run-item" + (r.runId === shownRun && !showForm ? " selected" : "")}
                data-run={r.runId}
                onClick={() => setView({ run: r.runId, refs: null })}
              >
                <span className="ag-run-intent">{r.intentPrompt || r.runId}</span>
                <span className="ag-run-meta">
                  <StatusBadge status={r.status} />
                  <span className="ag-muted">{formatTime(r.createdAt)}</span>
                </span>
              </button>
            </li>
          ))}
        </ul>
      </aside>
      <main className="ag-main">
        {showForm ? (
          <StartForm
            key={(view.refs ?? []).join(",")}
            initialRefs={view.refs ?? []}
            initialProject={hashQuery(location.hash).get("project")}
            initialThread={hashQuery(location.hash).get("thread")}
            empty={runs.isSuccess && list.length === 0}
            onStarted={started}
            onCancel={list.length ? () => setView({ run: null, refs: null }) : undefined}
          />
        ) : shownRun ? (
          <RunPanel key={shownRun} runId={shownRun} initial={list.find((r) => r.runId === shownRun) ?? (newest?.runId === shownRun ? newest : null)} />
        ) : (
          <p className="ag-muted ag-pad">{t().loading}</p>
        )}
      </main>
    </div>
  );
}
