// Local classification: the model pack, the labels the user teaches, runs
// and their results, the vector model and the Vexo judgement.
import { useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { assetUrl, errorText } from "../../bridge";
import { m } from "../../messages";
import { Modal } from "../../ui/Modal";
import { downloadShare, packView, type ClassificationStatus, type LocalLabel } from "../classification";
import {
  deleteLabel,
  draftOf,
  installPack,
  installVector,
  reclassifyAll,
  runKind,
  saveLabel,
  setAutoClassification,
  startClassification,
  stopRun,
  toggleLabel,
  uninstallVector,
  useClassificationStatus,
  useLabels,
} from "../classification-data";
import { PageHead, Row, SaveMark, Section, Toggle } from "../fields";
import { useSettingsForm, type SettingsForm } from "../form";

const t = () => m.prefs.classify;

function useAction() {
  const [error, setError] = useState<string>();
  const [pending, setPending] = useState(false);
  const run = async (f: () => Promise<unknown>) => {
    setError(undefined);
    setPending(true);
    try {
      await f();
      return true;
    } catch (e) {
      setError(errorText(e));
      return false;
    } finally {
      setPending(false);
    }
  };
  return { error, pending, run, clear: () => setError(undefined) };
}

function PackSection(props: { status: ClassificationStatus; installRun: boolean; onInstall(): void; stopAsked: boolean; onStop(): void; error?: string }) {
  const v = packView(props.status, props.installRun, props.stopAsked);
  const share = downloadShare(v);
  return (
    <Section title={t().pack} hint={t().packHint}>
      <Row label={t().packState}>
        <span className="pref-status" data-pack={v.kind} role="status">
          <span className={"dot " + (v.kind === "installed" ? "ok" : v.kind === "refused" || v.kind === "failed" || v.kind === "unsupported" ? "bad" : "warn")} />
          {t().packKind(v.kind)}
        </span>
        {(v.kind === "missing" || v.kind === "failed" || v.kind === "stopped" || v.kind === "refused") && (
          <button className="primary" data-action="install-pack" disabled={props.status.busy} onClick={props.onInstall}>
            {v.kind === "missing" ? t().install : t().retryInstall}
          </button>
        )}
        {v.kind === "installing" && (
          <button data-action="cancel-install" disabled={v.stopping} onClick={props.onStop}>
            {v.stopping ? t().stopping : t().cancel}
          </button>
        )}
      </Row>
      {"size" in v && v.size > 0 && <p className="pref-hint">{t().size(m.common.bytes(v.size))}</p>}
      {v.kind === "installing" && (
        <div className="pref-progress" data-install-progress>
          {share === null ? <progress /> : <progress value={share} max={1} />}
          <p className="pref-hint">
            {v.message || t().preparing}
            {v.total > 0 && ` · ${m.common.bytes(v.done)} / ${m.common.bytes(v.total)}`}
          </p>
        </div>
      )}
      {v.kind === "refused" && (
        <div className="pref-note" data-refusal="digest" role="alert">
          <strong>{t().digestTitle}</strong>
          {"\n" + v.message + "\n" + t().digestHint}
        </div>
      )}
      {(v.kind === "failed" || v.kind === "stopped") && <p className={v.kind === "failed" ? "pref-error" : "pref-hint"}>{v.message}</p>}
      {v.kind === "unsupported" && <p className="pref-hint">{t().unsupportedHint}</p>}
      {v.kind === "installed" && props.status.acceleration && <p className="pref-hint">{t().acceleration(props.status.acceleration)}</p>}
      {props.error && <p className="pref-error" role="alert">{props.error}</p>}
    </Section>
  );
}

function RunSection(props: { status: ClassificationStatus; installRun: boolean; labels: LocalLabel[] }) {
  const s = props.status;
  const client = useQueryClient();
  const action = useAction();
  const classifying = s.busy && !props.installRun;
  const start = (args: { pendingOnly: boolean; tagId?: string }) => action.run(() => startClassification(args));
  const enable = (on: boolean) => action.run(() => setAutoClassification(client, on));
  const share = s.total > 0 ? s.done / s.total : null;
  const ended = !s.busy && s.phase && !props.installRun;
  return (
    <Section title={t().runs}>
      <Row label={t().auto} hint={t().autoHint}>
        <input type="checkbox" role="switch" className="switch" data-action="enable" checked={s.enabled} disabled={action.pending} onChange={(e) => void enable(e.target.checked)} />
      </Row>
      <Row label={t().runNow}>
        <button className="primary" data-action="run-pending" disabled={s.busy || action.pending} onClick={() => void start({ pendingOnly: true })}>
          {t().runPending}
        </button>
        <button data-action="run-all" disabled={s.busy || action.pending} onClick={() => void start({ pendingOnly: false })}>
          {t().runAll}
        </button>
        <button data-action="reclassify-all" disabled={s.busy || action.pending} title={t().reclassifyHint} onClick={() => void action.run(reclassifyAll)}>
          {t().reclassify}
        </button>
        {classifying && (
          <button data-action="stop-run" onClick={() => void action.run(stopRun)}>
            {t().stop}
          </button>
        )}
      </Row>
      {action.error && <p className="pref-error" role="alert">{action.error}</p>}
      {(classifying || ended) && (
        <div className="pref-progress" data-run={s.busy ? "running" : s.phase}>
          {classifying && (share === null ? <progress /> : <progress value={share} max={1} />)}
          <p role="status">
            {t().phase(s.phase)}
            {s.total > 0 && ` · ${t().counts(s.done, s.total, s.failed)}`}
          </p>
          {s.message && <p className={s.phase === "error" ? "pref-error" : "pref-hint"} data-run-message>{s.message}</p>}
          {s.current_asset && (
            <div className="pref-current">
              {s.current_asset.thumb_path && <img src={assetUrl(s.current_asset.thumb_path)} alt="" />}
              <span>{t().current(s.current_asset.position, s.current_asset.name)}</span>
            </div>
          )}
          {s.last_error && s.last_error !== s.message && <p className="pref-error">{t().lastError(s.last_error)}</p>}
          {s.acceleration && <p className="pref-hint">{t().acceleration(s.acceleration)}</p>}
        </div>
      )}
      <LabelsSection labels={props.labels} busy={s.busy} onRun={(id) => void start({ pendingOnly: false, tagId: id })} />
    </Section>
  );
}

function LabelDialog(props: { label?: LocalLabel; onClose(): void }) {
  const client = useQueryClient();
  const [draft, setDraft] = useState(() => draftOf(props.label));
  const { name, description, enabled } = draft;
  const edit = (patch: Partial<typeof draft>) => setDraft((d) => ({ ...d, ...patch }));
  const action = useAction();
  const save = async () => {
    if (await action.run(() => saveLabel(client, props.label?.id ?? null, draft))) props.onClose();
  };
  return (
    <Modal title={props.label ? t().editLabel : t().newLabel} onClose={props.onClose}>
      <label className="field">
        <span>{t().labelName}</span>
        <input data-field="label-name" autoFocus value={name} onChange={(e) => edit({ name: e.target.value })} onKeyDown={(e) => e.key === "Enter" && void save()} />
      </label>
      <label className="field">
        <span>{t().labelDescription}</span>
        <textarea data-field="label-description" rows={4} value={description} onChange={(e) => edit({ description: e.target.value })} />
        <small className="pref-hint">{t().descriptionCount([...description].length)}</small>
      </label>
      <label className="pref-inline">
        <input type="checkbox" checked={enabled} onChange={(e) => edit({ enabled: e.target.checked })} />
        {t().labelEnabled}
      </label>
      {action.error && <p className="pref-error" role="alert">{action.error}</p>}
      <div className="actions">
        <button onClick={props.onClose}>{m.common.cancel}</button>
        <button className="primary" data-action="save-label" disabled={action.pending} onClick={() => void save()}>
          {m.prefs.save}
        </button>
      </div>
    </Modal>
  );
}

function LabelsSection(props: { labels: LocalLabel[]; busy: boolean; onRun(id: string): void }) {
  const client = useQueryClient();
  const [editing, setEditing] = useState<LocalLabel | "new" | null>(null);
  const [deleting, setDeleting] = useState<LocalLabel | null>(null);
  const action = useAction();
  const toggle = (l: LocalLabel) => action.run(() => toggleLabel(client, l));
  const remove = async (l: LocalLabel) => {
    setDeleting(null);
    await action.run(() => deleteLabel(client, l.id));
  };
  return (
    <div className="pref-labels">
      <div className="pref-labels-head">
        <h4>{t().labels}</h4>
        <button data-action="new-label" onClick={() => setEditing("new")}>{t().newLabel}</button>
      </div>
      <p className="pref-hint">{t().labelsHint}</p>
      {action.error && <p className="pref-error" role="alert">{action.error}</p>}
      {props.labels.length === 0 ? (
        <p className="pref-empty">{t().noLabels}</p>
      ) : (
        <table className="pref-table">
          <thead>
            <tr>
              <th>{t().labelName}</th>
              <th>{t().results}</th>
              <th>{t().examples}</th>
              <th>{t().labelEnabled}</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {props.labels.map((l) => (
              <tr key={l.id} data-label={l.name} className={l.enabled ? "" : "off"}>
                <td>
                  <div>{l.name}</div>
                  {l.description && <div className="pref-hint">{l.description}</div>}
                </td>
                <td data-count>{l.count}</td>
                <td>{l.has_examples ? t().hasExamples : t().noExamples}</td>
                <td>
                  <input type="checkbox" role="switch" className="switch" aria-label={t().labelEnabled} checked={l.enabled} disabled={action.pending} onChange={() => void toggle(l)} />
                </td>
                <td>
                  <div className="pref-row-actions">
                  <button disabled={props.busy || !l.enabled} title={t().runLabelHint} onClick={() => props.onRun(l.id)}>{t().runLabel}</button>
                  <button data-action="edit-label" onClick={() => setEditing(l)}>{t().edit}</button>
                  <button className="danger" data-action="delete-label" onClick={() => setDeleting(l)}>{t().delete}</button>
                  </div>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {editing && <LabelDialog label={editing === "new" ? undefined : editing} onClose={() => setEditing(null)} />}
      {deleting && (
        <Modal title={t().deleteTitle} onClose={() => setDeleting(null)}>
          <p>{t().deleteBody(deleting.name, deleting.count)}</p>
          <div className="actions">
            <button onClick={() => setDeleting(null)}>{m.common.cancel}</button>
            <button className="danger primary" data-action="confirm-delete-label" onClick={() => void remove(deleting)}>{t().delete}</button>
          </div>
        </Modal>
      )}
    </div>
  );
}

function VectorSection(props: { status: ClassificationStatus }) {
  const client = useQueryClient();
  const action = useAction();
  const s = props.status;
  return (
    <Section title={t().vector} hint={t().vectorHint}>
      <Row label={t().packState}>
        <span className="pref-status" data-vector={s.vector_installed ? "installed" : s.vector_supported ? "missing" : "unsupported"}>
          <span className={"dot " + (s.vector_installed ? "ok" : "")} />
          {s.vector_installed ? t().vectorInstalled : s.vector_supported ? t().vectorMissing : t().vectorUnsupported}
        </span>
        <button disabled={action.pending || s.busy} onClick={() => void action.run(() => installVector(client))}>
          {t().vectorInstall}
        </button>
        {s.vector_installed && (
          <button disabled={action.pending || s.busy} onClick={() => void action.run(() => uninstallVector(client))}>
            {t().vectorUninstall}
          </button>
        )}
      </Row>
      {action.error && <p className="pref-note" role="status">{action.error}</p>}
    </Section>
  );
}

// The key is kept in the credential store by the back end; it is typed here
// hidden and saved on its own.
function VexoSection(props: { form: SettingsForm }) {
  const f = props.form.field("vexo_api_key");
  const dirty = f.state === "dirty" || f.state === "refused";
  return (
    <Section title={t().vexo} hint={t().vexoHint}>
      <Toggle form={props.form} k="vexo_image_classification_enabled" label={t().vexoOn} />
      <Row label={t().vexoKey} htmlFor="vexo-key" k="vexo_api_key" mark={<SaveMark state={f.state} error={f.error} />}>
        <input
          id="vexo-key"
          type="password"
          autoComplete="off"
          value={f.value ?? ""}
          placeholder={t().vexoKeyPlaceholder}
          onChange={(e) => props.form.set("vexo_api_key", e.target.value === "" ? null : e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") void props.form.save(["vexo_api_key"]);
            if (e.key === "Escape") props.form.revert(["vexo_api_key"]);
          }}
        />
        {dirty && (
          <button className="primary" onClick={() => void props.form.save(["vexo_api_key"])}>
            {m.prefs.save}
          </button>
        )}
      </Row>
    </Section>
  );
}

export function ClassificationPage() {
  const status = useClassificationStatus();
  const labels = useLabels();
  const { form } = useSettingsForm();
  const client = useQueryClient();
  const [stopAsked, setStopAsked] = useState(false);
  const install = useAction();
  const s = status.data;
  runKind.observe(s);
  if (stopAsked && s && !s.busy) setStopAsked(false);
  const onInstall = () => void install.run(() => installPack(client));
  const onStop = () => {
    setStopAsked(true);
    void install.run(stopRun);
  };
  return (
    <div className="pref-page" data-settings-page="classification">
      <PageHead title={t().title} intro={t().intro} />
      {status.error && <p className="pref-error" role="alert">{status.error.message}</p>}
      {!s && !status.error && <p className="pref-hint">{m.prefs.loading}</p>}
      {s && (
        <>
          <PackSection status={s} installRun={runKind.installRun} onInstall={onInstall} stopAsked={stopAsked} onStop={onStop} error={install.error} />
          <RunSection status={s} installRun={runKind.installRun} labels={labels.data ?? []} />
          {labels.error && <p className="pref-error">{labels.error.message}</p>}
          <VectorSection status={s} />
        </>
      )}
      {form.loaded && <VexoSection form={form} />}
    </div>
  );
}
