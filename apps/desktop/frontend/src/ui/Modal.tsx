import { useEffect, useRef, useState, type ReactNode } from "react";
import { m } from "../messages";
import { keepDraft, storedDraft } from "./drafts";
import { useTypedSave } from "./useTypedSave";

export function Modal(props: { title: string; onClose(): void; children: ReactNode; wide?: boolean }) {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.stopPropagation();
        props.onClose();
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [props.onClose]);
  return (
    <div className="modal-backdrop" onMouseDown={(e) => e.target === e.currentTarget && props.onClose()}>
      <div className={"modal" + (props.wide ? " wide" : "")} role="dialog" aria-modal aria-label={props.title}>
        <h2>{props.title}</h2>
        {props.children}
      </div>
    </div>
  );
}

// Asks for one line of text, such as a new name. With a `draftKey` what is
// typed is kept as it is typed, so a page that had to reload opens the
// dialog with it again, as does one closed by Escape; sending or the cancel
// button drops it.
export function PromptDialog(props: { title: string; label: string; initial?: string; draftKey?: string; onSubmit(value: string): void; onClose(): void }) {
  const [opened] = useState(() => storedDraft(props.draftKey) ?? props.initial ?? "");
  const [value, setValue] = useState(opened);
  const input = useRef<HTMLInputElement>(null);
  const ended = useRef(false);
  const key = props.draftKey;
  useTypedSave(
    value,
    (t) => {
      if (key && !ended.current) keepDraft(key, t);
    },
    { active: !!key, saved: opened },
  );
  useEffect(() => {
    input.current?.focus();
    input.current?.select();
  }, []);
  const end = () => {
    ended.current = true;
    if (key) keepDraft(key, null);
  };
  const submit = () => {
    const v = (input.current?.value ?? value).trim();
    if (!v) return;
    end();
    props.onSubmit(v);
  };
  const close = () => {
    end();
    props.onClose();
  };
  return (
    <Modal title={props.title} onClose={props.onClose}>
      <label className="field">
        <span>{props.label}</span>
        <input ref={input} value={value} onChange={(e) => setValue(e.target.value)} onKeyDown={(e) => e.key === "Enter" && submit()} />
      </label>
      <div className="actions">
        <button onClick={close}>{m.common.cancel}</button>
        <button className="primary" disabled={!value.trim()} onClick={submit}>{m.common.ok}</button>
      </div>
    </Modal>
  );
}
