// Where the library lives, and moving it to another folder.
import { useReducer, useState } from "react";
import { m } from "../../messages";
import { Modal } from "../../ui/Modal";
import { PageHead, Row, Section } from "../fields";
import { useSettingsForm } from "../form";
import { chooseFolder, restartApp, useLibraryRoot, useRelocation } from "../location-data";
import { emptyTarget, relocationShare, targetStep, type Relocation } from "../relocation";
import { PageState } from "./PageState";

export function RelocationProgress(props: { state: Relocation; onRetry?: () => void }) {
  const t = m.prefs.location;
  const s = props.state;
  const [restartError, setRestartError] = useState<string>();
  if (s.phase === "idle") return null;
  if (s.phase === "failed")
    return (
      <div className="pref-progress" data-relocation="failed">
        <p className="pref-error" role="alert">{t.failed(s.error)}</p>
        <p className="pref-hint">{t.failedHint}</p>
      </div>
    );
  if (s.phase === "moved")
    return (
      <div className="pref-progress" data-relocation="moved">
        <p role="status">{t.moved(s.target)}</p>
        <div className="actions">
          <button
            className="primary"
            onClick={() => {
              setRestartError(undefined);
              void restartApp().catch((e) => setRestartError(e instanceof Error ? e.message : String(e)));
            }}
          >
            {t.restartNow}
          </button>
        </div>
        {restartError && <p className="pref-error" role="alert">{restartError}</p>}
      </div>
    );
  const share = relocationShare(s);
  return (
    <div className="pref-progress" data-relocation="running">
      <p role="status">
        {t.stage(s.stage)}
        {s.total > 0 && ` · ${s.done} / ${s.total}`}
      </p>
      {share === null ? <progress /> : <progress value={share} max={1} />}
      <p className="pref-hint">{t.runningHint}</p>
    </div>
  );
}

export function LocationPage() {
  const t = m.prefs.location;
  const { form, loading, error } = useSettingsForm();
  const root = useLibraryRoot();
  const reloc = useRelocation();
  // The full path the move goes to, once checked and shown for confirmation.
  const [{ text: target, confirming, error: targetError }, dispatch] = useReducer(targetStep, emptyTarget);
  const [pickError, setPickError] = useState<string>();
  const running = reloc.state.phase === "running" || reloc.state.phase === "moved";

  const pick = async () => {
    setPickError(undefined);
    try {
      const dir = await chooseFolder(t.pickTitle);
      if (dir) dispatch({ type: "picked", path: dir });
    } catch (e) {
      setPickError((e as Error).message);
    }
  };
  const ask = () => dispatch({ type: "ask" });
  const begin = () => {
    if (confirming === null) return;
    dispatch({ type: "cancel" });
    void reloc.start(confirming);
  };

  return (
    <div className="pref-page" data-settings-page="location">
      <PageHead title={t.title} intro={t.intro} />
      <PageState loading={loading || root.isPending} error={error ?? (root.error ? root.error.message : undefined)}>
        <Section title={t.current}>
          <Row label={t.inUse}>
            <code className="pref-path" data-library-root>{root.data}</code>
            <span className="pref-hint">{form.value("library_root") ? t.custom : t.isDefault}</span>
          </Row>
        </Section>
        <Section title={t.move} hint={t.moveHint}>
          <Row label={t.newFolder} htmlFor="reloc-target">
            <input
              id="reloc-target"
              type="text"
              value={target}
              placeholder={t.placeholder}
              disabled={running}
              onChange={(e) => dispatch({ type: "typed", text: e.target.value })}
              onKeyDown={(e) => e.key === "Enter" && target.trim() && ask()}
            />
            <button onClick={() => void pick()} disabled={running}>{t.pick}</button>
            <button className="primary" data-action="relocate" disabled={running || !target.trim()} onClick={ask}>
              {t.start}
            </button>
            {targetError && <span className="save-mark refused" role="alert" data-target-error>{targetError}</span>}
            {pickError && <span className="save-mark refused" role="alert">{pickError}</span>}
          </Row>
          <RelocationProgress state={reloc.state} />
        </Section>
      </PageState>
      {confirming !== null && (
        <Modal title={t.confirmTitle} onClose={() => dispatch({ type: "cancel" })}>
          <p data-confirm-target>{t.confirmBody(confirming)}</p>
          <ul className="pref-hint">
            <li>{t.confirmNoWork}</li>
            <li>{t.confirmRestart}</li>
            <li>{t.confirmOld}</li>
          </ul>
          <div className="actions">
            <button onClick={() => dispatch({ type: "cancel" })}>{m.common.cancel}</button>
            <button className="primary" data-action="confirm-relocate" autoFocus onClick={begin}>{t.start}</button>
          </div>
        </Modal>
      )}
    </div>
  );
}
