import { useState } from "react";
import type { Folder } from "../bridge";
import { m } from "../messages";
import { Modal } from "../ui/Modal";
import { RadioOption } from "../ui/RadioOption";
import { formatSmart, needsValue, smartProblem, SMART_KINDS, type SmartKind } from "./query";
import { isOrdinary, type DeleteMode } from "./data";

export function DeleteDialog(props: { count: number; onConfirm(mode: DeleteMode): void; onClose(): void }) {
  // The mode that can be undone comes first; nothing makes the permanent one the default.
  const [mode, setMode] = useState<DeleteMode>("move_out");
  const option = (value: DeleteMode, label: string, hint: string) => (
    <RadioOption name="delete-mode" value={value} chosen={mode} label={label} hint={hint} onChoose={setMode} />
  );
  return (
    <Modal title={m.del.title(props.count)} onClose={props.onClose}>
      <div className="options" data-delete-dialog>
        {option("move_out", m.del.modeMoveOut, m.del.modeMoveOutHint)}
        {option("delete", m.del.modeDelete, m.del.modeDeleteHint)}
      </div>
      <div className="actions">
        <button onClick={props.onClose}>{m.del.cancel}</button>
        <button className="danger" autoFocus data-confirm-delete onClick={() => props.onConfirm(mode)}>{m.del.confirm}</button>
      </div>
    </Modal>
  );
}

export function SmartFolderDialog(props: { onCreate(name: string, query: string): void; onClose(): void }) {
  const [name, setName] = useState("");
  const [kind, setKind] = useState<SmartKind>("tag");
  const [value, setValue] = useState("");
  const term = { kind, value };
  const problem = smartProblem(term);
  const query = formatSmart(term);
  const ready = name.trim().length > 0 && !problem;
  return (
    <Modal title={m.smart.title} onClose={props.onClose}>
      <label className="field">
        <span>{m.smart.name}</span>
        <input autoFocus value={name} onChange={(e) => setName(e.target.value)} />
      </label>
      <label className="field">
        <span>{m.smart.kind}</span>
        <select value={kind} onChange={(e) => setKind(e.target.value as SmartKind)}>
          {SMART_KINDS.map((k) => (
            <option key={k} value={k}>{m.smart.kinds[k]}</option>
          ))}
        </select>
      </label>
      {needsValue(kind) && (
        <label className="field">
          <span>{m.smart.value}</span>
          <input value={value} onChange={(e) => setValue(e.target.value)} />
        </label>
      )}
      <p className="hint">{problem ? (problem === "empty" ? m.smart.empty : m.smart.spaces) : m.smart.preview(query)}</p>
      <div className="actions">
        <button onClick={props.onClose}>{m.smart.cancel}</button>
        <button className="primary" disabled={!ready} onClick={() => props.onCreate(name.trim(), query)}>{m.smart.save}</button>
      </div>
    </Modal>
  );
}

export function MoveDialog(props: { folders: Folder[]; onMove(folderId: string): void; onClose(): void }) {
  return (
    <Modal title={m.menu.moveTo} onClose={props.onClose}>
      <div className="pick-list">
        {props.folders.filter(isOrdinary).map((f) => (
          <button key={f.id} onClick={() => props.onMove(f.id)}>{f.name || "—"}</button>
        ))}
      </div>
      <div className="actions">
        <button onClick={props.onClose}>{m.common.cancel}</button>
      </div>
    </Modal>
  );
}
