import { useEffect, useRef, useState, type ReactNode } from "react";
import { m } from "../messages";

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

// Asks for one line of text, such as a new name.
export function PromptDialog(props: { title: string; label: string; initial?: string; onSubmit(value: string): void; onClose(): void }) {
  const [value, setValue] = useState(props.initial ?? "");
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    input.current?.focus();
    input.current?.select();
  }, []);
  const submit = () => {
    const v = (input.current?.value ?? value).trim();
    if (v) props.onSubmit(v);
  };
  return (
    <Modal title={props.title} onClose={props.onClose}>
      <label className="field">
        <span>{props.label}</span>
        <input ref={input} value={value} onChange={(e) => setValue(e.target.value)} onKeyDown={(e) => e.key === "Enter" && submit()} />
      </label>
      <div className="actions">
        <button onClick={props.onClose}>{m.common.cancel}</button>
        <button className="primary" disabled={!value.trim()} onClick={submit}>{m.common.ok}</button>
      </div>
    </Modal>
  );
}
