// The rows of a settings page: a label, its control and, beside it, what
// became of the last save (saving, saved, or the back end's refusal).
import { useId, type ReactNode } from "react";
import { m } from "../messages";
import type { FieldState, SettingsForm, SettingsKey, SettingsRecord } from "./form";

export function SaveMark(props: { state: FieldState; error?: string }) {
  if (props.state === "saving") return <span className="save-mark saving" role="status">{m.prefs.saving}</span>;
  if (props.state === "saved") return <span className="save-mark saved" role="status">{m.prefs.saved}</span>;
  if (props.state === "refused") return <span className="save-mark refused" role="alert">{props.error}</span>;
  if (props.state === "dirty") return <span className="save-mark dirty">{m.prefs.unsaved}</span>;
  return null;
}

export function Row(props: { label: string; hint?: ReactNode; htmlFor?: string; children: ReactNode; mark?: ReactNode; k?: string }) {
  return (
    <div className="pref-row" data-key={props.k}>
      <div className="pref-label">
        <label htmlFor={props.htmlFor}>{props.label}</label>
        {props.hint && <p className="pref-hint">{props.hint}</p>}
      </div>
      <div className="pref-control">
        {props.children}
        {props.mark}
      </div>
    </div>
  );
}

type BoolKey = { [K in SettingsKey]: SettingsRecord[K] extends boolean ? K : never }[SettingsKey];
type TextKey = { [K in SettingsKey]: SettingsRecord[K] extends string ? K : never }[SettingsKey];

// A switch saves as soon as it is flipped.
export function Toggle(props: { form: SettingsForm; k: BoolKey; label: string; hint?: ReactNode; disabled?: boolean }) {
  const id = useId();
  const f = props.form.field(props.k);
  return (
    <Row label={props.label} hint={props.hint} htmlFor={id} k={props.k} mark={<SaveMark state={f.state} error={f.error} />}>
      <input
        id={id}
        type="checkbox"
        role="switch"
        className="switch"
        checked={!!f.value}
        disabled={props.disabled || f.state === "saving"}
        onChange={(e) => void props.form.save([props.k], { [props.k]: e.target.checked })}
      />
    </Row>
  );
}

export function Choice<K extends SettingsKey>(props: {
  form: SettingsForm;
  k: K;
  label: string;
  hint?: ReactNode;
  options: { value: SettingsRecord[K]; label: string }[];
}) {
  const id = useId();
  const f = props.form.field(props.k);
  return (
    <Row label={props.label} hint={props.hint} htmlFor={id} k={String(props.k)} mark={<SaveMark state={f.state} error={f.error} />}>
      <select
        id={id}
        value={String(f.value)}
        disabled={f.state === "saving"}
        onChange={(e) => {
          const opt = props.options.find((o) => String(o.value) === e.target.value);
          if (opt) void props.form.save([props.k], { [props.k]: opt.value } as Partial<SettingsRecord>);
        }}
      >
        {props.options.map((o) => (
          <option key={String(o.value)} value={String(o.value)}>
            {o.label}
          </option>
        ))}
      </select>
    </Row>
  );
}

// Text is edited as a draft and saved with the button or Enter; Esc drops it.
export function TextSetting(props: { form: SettingsForm; k: TextKey; label: string; hint?: ReactNode; multiline?: boolean; defaultValue?: string }) {
  const id = useId();
  const f = props.form.field(props.k);
  const value = (f.value as string | undefined) ?? "";
  const dirty = f.state === "dirty" || f.state === "refused";
  const save = () => void props.form.save([props.k]);
  const onKey = (e: React.KeyboardEvent) => {
    if (e.key === "Escape" && dirty) {
      e.stopPropagation();
      props.form.revert([props.k]);
    } else if (e.key === "Enter" && (!props.multiline || e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      save();
    }
  };
  const common = {
    id,
    value,
    onKeyDown: onKey,
    disabled: f.state === "saving",
    "aria-invalid": f.state === "refused" ? true : undefined,
    onChange: (e: React.ChangeEvent<HTMLInputElement | HTMLTextAreaElement>) => props.form.set(props.k, e.target.value),
  };
  return (
    <Row label={props.label} hint={props.hint} htmlFor={id} k={props.k} mark={<SaveMark state={f.state} error={f.error} />}>
      {props.multiline ? <textarea rows={4} {...common} /> : <input type="text" {...common} />}
      <div className="pref-buttons">
        {dirty && (
          <>
            <button className="primary" onClick={save}>
              {m.prefs.save}
            </button>
            <button onClick={() => props.form.revert([props.k])}>{m.prefs.revert}</button>
          </>
        )}
        {!dirty && props.defaultValue !== undefined && value !== props.defaultValue && (
          <button onClick={() => void props.form.save([props.k], { [props.k]: props.defaultValue })}>{m.prefs.restoreDefault}</button>
        )}
      </div>
    </Row>
  );
}

export function Section(props: { title: string; children: ReactNode; hint?: ReactNode }) {
  return (
    <section className="pref-section">
      <h3>{props.title}</h3>
      {props.hint && <p className="pref-hint">{props.hint}</p>}
      {props.children}
    </section>
  );
}

export function PageHead(props: { title: string; intro?: ReactNode }) {
  return (
    <header className="pref-head">
      <h2>{props.title}</h2>
      {props.intro && <p className="pref-hint">{props.intro}</p>}
    </header>
  );
}
