// The prompt presets: the user's own to write, edit and delete, and the
// built-in samples, shown as they are.
import "./presets.css";
import { useState } from "react";
import { assetUrl, errorText, type PresetRecord } from "../bridge";
import { m } from "../messages";
import { Modal } from "../ui/Modal";
import { DeleteConfirm, DraftNotice, useLeaveConfirm } from "../ui/DraftNotice";
import { libraryDraftKey, useDraftScope, useFieldsDraft } from "../ui/drafts";
import {
  createPreset,
  deletePreset,
  presetDraftName,
  releaseSamplePack,
  updatePreset,
  useBuiltinSamples,
 
  usePresets,
  type BuiltinSample,
} from "./data";

type Chosen = { kind: "preset"; id: string } | { kind: "sample"; id: string } | null;

export function Presets() {
  const presets = usePresets();
  const samples = useBuiltinSamples();
  const scope = useDraftScope();
  const [chosen, setChosen] = useState<Chosen>(null);
  const [creating, setCreating] = useState(false);
  const [notice, setNotice] = useState<{ text: string; error?: boolean } | null>(null);

  // The list refreshes on the back end's change event, not here.
  const run = async (work: () => Promise<unknown>) => {
    setNotice(null);
    try {
      await work();
    } catch (e) {
      setNotice({ text: errorText(e), error: true });
    }
  };

  const list = presets.data ?? [];
  const preset = chosen?.kind === "preset" ? list.find((p) => p.id === chosen.id) : undefined;
  const sample = chosen?.kind === "sample" ? samples.data?.find((s) => s.asset.id === chosen.id) : undefined;

  return (
    <div className="presets-screen" data-presets-screen data-loaded={presets.data ? "" : undefined}>
      <header className="presets-top">
        <h1>{m.presets.title}</h1>
        <span className="grow" />
        <button className="primary" data-action="create-preset" onClick={() => setCreating(true)}>{m.presets.create}</button>
      </header>
      {notice && (
        <div className={"presets-notice" + (notice.error ? " error" : "")} role={notice.error ? "alert" : "status"}>
          <span>{notice.text}</span>
          <button onClick={() => setNotice(null)}>{m.common.dismiss}</button>
        </div>
      )}
      {presets.isError && <div className="presets-notice error" role="alert">{errorText(presets.error)}</div>}
      <div className="presets-body">
        <aside className="preset-list">
          {!presets.data && !presets.isError && <p className="hint">{m.presets.loading}</p>}
          {presets.data && list.length === 0 && <p className="empty-state" data-empty>{m.presets.empty}</p>}
          <ul>
            {list.map((p) => (
              <li key={p.id}>
                <button className={"preset-row" + (preset?.id === p.id ? " active" : "")} data-preset-row={p.id} onClick={() => setChosen({ kind: "preset", id: p.id })}>
                  <strong>{p.name}</strong>
                  <span className="body">{p.body}</span>
                </button>
              </li>
            ))}
          </ul>
          <h2>{m.presets.builtin}</h2>
          <p className="hint">{m.presets.builtinHint}</p>
          {samples.data?.length === 0 && <p className="hint">{m.presets.builtinEmpty}</p>}
          {samples.isError && <p className="error">{errorText(samples.error)}</p>}
          <ul>
            {(samples.data ?? []).map((s) => (
              <li key={s.asset.id}>
                <button
                  className={"preset-row builtin" + (sample?.asset.id === s.asset.id ? " active" : "")}
                  data-builtin-sample={s.number}
                  onClick={() => setChosen({ kind: "sample", id: s.asset.id })}
                >
                  <strong>
                    <span className="badge">{m.presets.builtinBadge}</span> {s.asset.name}
                  </strong>
                </button>
              </li>
            ))}
          </ul>
          <button
            className="link"
            data-action="release-samples"
            onClick={() => void run(async () => setNotice({ text: m.presets.released(await releaseSamplePack()) }))}
          >
            {m.presets.release}
          </button>
        </aside>
        {preset && scope !== undefined ? (
          <PresetEditor
            key={preset.id + ":" + (preset.updated_at ?? "")}
            preset={preset}
            draftKey={libraryDraftKey(scope, presetDraftName(preset.id))}
            run={run}
            onDeleted={() => setChosen(null)}
          />
        ) : sample ? (
          <SampleView sample={sample} />
        ) : (
          <div className="empty-state">{m.presets.pick}</div>
        )}
      </div>
      {creating && scope !== undefined && (
        <Modal title={m.presets.create} onClose={() => setCreating(false)} wide>
          <PresetForm
            draftKey={libraryDraftKey(scope, presetDraftName())}
            onCancel={() => setCreating(false)}
            onSubmit={(name, body, saved) =>
              run(async () => {
                const id = await createPreset(name, body);
                saved();
                setCreating(false);
                setChosen({ kind: "preset", id });
              })
            }
          />
        </Modal>
      )}
    </div>
  );
}

// What is written is kept as a draft as it is typed, given back when the
// form opens again for the same preset (or a new one); saving drops it, as
// does a cancel the person confirmed; a refused save keeps it.
function PresetForm(props: {
  initial?: PresetRecord;
  draftKey: string | null;
  // `saved` drops the draft: called once the back end took the preset.
  onSubmit(name: string, body: string, saved: () => void): void;
  onCancel?(): void;
  extra?: React.ReactNode;
}) {
  const form = useFieldsDraft(props.draftKey, { name: props.initial?.name ?? "", body: props.initial?.body ?? "" });
  const { name, body } = form.fields;
  const changed = !props.initial || form.unsaved;
  const leave = useLeaveConfirm(form, props.onCancel);
  return (
    <form
      className="preset-form"
      data-preset-form
      onSubmit={(e) => {
        e.preventDefault();
        if (name.trim() && changed) props.onSubmit(name.trim(), body, form.end);
      }}
    >
      {form.restored && <DraftNotice onDiscard={form.discard} />}
      <label className="field">
        <span>{m.presets.nameLabel}</span>
        <input value={name} data-field="name" autoFocus={!props.initial} onChange={(e) => form.set({ name: e.target.value })} />
      </label>
      <label className="field">
        <span>{m.presets.bodyLabel}</span>
        <textarea rows={10} value={body} data-field="body" onChange={(e) => form.set({ body: e.target.value })} />
      </label>
      {leave.confirm ?? (
        <div className="actions">
          {props.extra}
          <span className="grow" />
          {leave.cancel && <button type="button" data-action="cancel-preset" onClick={leave.cancel}>{m.common.cancel}</button>}
          <button type="submit" className="primary" disabled={!name.trim() || !changed} data-action="save-preset">
            {m.presets.save}
          </button>
        </div>
      )}
    </form>
  );
}

function PresetEditor(props: { preset: PresetRecord; draftKey: string | null; run(work: () => Promise<unknown>): Promise<void>; onDeleted(): void }) {
  const [deleting, setDeleting] = useState(false);
  return (
    <section className="preset-detail" data-preset-detail={props.preset.id}>
      <PresetForm
        initial={props.preset}
        draftKey={props.draftKey}
        onSubmit={(name, body, saved) => void props.run(async () => (await updatePreset(props.preset, name, body), saved()))}
        extra={
          <button type="button" className="danger" data-action="delete-preset" onClick={() => setDeleting(true)}>
            {m.presets.del}
          </button>
        }
      />
      {deleting && (
        <DeleteConfirm
          title={m.presets.deleteTitle}
          body={m.presets.deleteBody(props.preset.name)}
          label={m.presets.del}
          draftKey={props.draftKey}
          run={props.run}
          remove={() => deletePreset(props.preset)}
          onClose={() => setDeleting(false)}
          onDeleted={props.onDeleted}
        />
      )}
    </section>
  );
}

function SampleView({ sample }: { sample: BuiltinSample }) {
  const a = sample.asset;
  const src = a.thumb_path ?? a.store_path;
  return (
    <section className="preset-detail builtin" data-sample-detail={sample.number} aria-readonly>
      <h2>
        <span className="badge">{m.presets.builtinBadge}</span> {a.name}
      </h2>
      {src && <img src={assetUrl(src)} alt="" />}
      <p className="hint">{m.presets.builtinHint}</p>
    </section>
  );
}
