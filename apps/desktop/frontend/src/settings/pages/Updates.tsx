// The program's version and its updates.
import { useQuery } from "@tanstack/react-query";
import { useEffect, useRef, useState } from "react";
import { invokeShell } from "../../bridge";
import { m } from "../../messages";
import { PageHead, Row, Section } from "../fields";
import { bridgeUpdater, updateStep, type UpdateState, type UpdaterIO } from "../updates";

export function UpdatesPage(props: { io?: UpdaterIO } = {}) {
  const io = props.io ?? bridgeUpdater;
  const t = m.prefs.updates;
  const version = useQuery({ queryKey: ["shell.app.version"], queryFn: () => invokeShell<string>("app.version") });
  const [state, setState] = useState<UpdateState>({ phase: "idle" });
  const busy = useRef(false);
  const step = async (from: UpdateState) => {
    if (busy.current) return;
    busy.current = true;
    try {
      await updateStep(from, io, setState);
    } finally {
      busy.current = false;
    }
  };
  // Opening the page looks for an update once.
  useEffect(() => {
    void step({ phase: "idle" });
  }, []);

  const offer = "offer" in state ? state.offer : undefined;
  const working = state.phase === "checking" || state.phase === "downloading" || state.phase === "installing";
  return (
    <div className="pref-page" data-settings-page="updates">
      <PageHead title={t.title} />
      <Section title={t.version}>
        <Row label={t.current}>
          <code data-version>{version.data ?? (version.error ? version.error.message : "…")}</code>
        </Row>
        <Row label={t.status}>
          <span className="pref-status" data-update={state.phase} role="status">
            <span className={"dot " + (state.phase === "failed" ? "bad" : offer ? "warn" : state.phase === "current" ? "ok" : "")} />
            {t.phase(state.phase, offer?.version)}
          </span>
          <button
            data-action="check"
            disabled={working || state.phase === "installed"}
            onClick={() => void step(state.phase === "failed" ? { phase: "idle" } : { phase: "current" })}
          >
            {state.phase === "checking" ? t.checking : t.check}
          </button>
        </Row>
        {state.phase === "unconfigured" && <p className="pref-note">{t.unconfigured}</p>}
        {state.phase === "failed" && <p className="pref-error" role="alert">{state.error}</p>}
      </Section>
      {offer && (
        <Section title={t.available(offer.version)}>
          {offer.date && <p className="pref-hint">{t.date(offer.date)}</p>}
          <div className="pref-note" data-notes>{offer.body?.trim() || t.noNotes}</div>
          {(state.phase === "downloading" || state.phase === "installing") && (
            <div className="pref-progress">
              <progress />
              <p className="pref-hint">{state.phase === "downloading" ? t.downloading : t.installing}</p>
            </div>
          )}
          <div className="actions">
            {(state.phase === "available" || (state.phase === "failed" && offer)) && (
              <button className="primary" data-action="download" onClick={() => void step({ phase: "available", offer })}>
                {t.download}
              </button>
            )}
            {state.phase === "downloaded" && (
              <button className="primary" data-action="install" onClick={() => void step(state)}>
                {t.install}
              </button>
            )}
            {state.phase === "installed" && (
              <button className="primary" data-action="restart" onClick={() => void step(state)}>
                {t.restart}
              </button>
            )}
          </div>
          {state.phase === "downloaded" && <p className="pref-hint">{t.verified}</p>}
          {state.phase === "installed" && <p className="pref-hint">{t.installed}</p>}
        </Section>
      )}
    </div>
  );
}
