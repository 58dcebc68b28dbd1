// Linking prompts to the inspected assets, and the prompts a selection of
// several carries, each to unlink from all of them.
import { useMemo, useState } from "react";
import { m } from "../messages";
import { ROLES } from "../prompts/data";
import { Modal } from "../ui/Modal";
import { findPrompts, sharedPrompts, useLinking, usePromptChoices } from "./promptLinks";

const roleLabel = (r: string) => m.history.roles[r] ?? r;

export function LinkPromptButton(props: { assetIds: string[]; onError(text: string): void }) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button data-action="link-prompt-here" onClick={() => setOpen(true)}>
        {props.assetIds.length > 1 ? m.promptLinks.linkAll(props.assetIds.length) : m.promptLinks.link}
      </button>
      {open && <PromptPicker assetIds={props.assetIds} onClose={() => setOpen(false)} onError={props.onError} />}
    </>
  );
}

function PromptPicker(props: { assetIds: string[]; onClose(): void; onError(text: string): void }) {
  const linking = useLinking();
  const choices = usePromptChoices();
  const [query, setQuery] = useState("");
  const [picked, setPicked] = useState<string | null>(null);
  const [role, setRole] = useState<string>("main");
  const [busy, setBusy] = useState(false);
  const found = useMemo(() => findPrompts(choices.data ?? [], query), [choices.data, query]);
  const link = async () => {
    if (!picked) return;
    setBusy(true);
    try {
      await linking.link(picked, props.assetIds, role);
      props.onClose();
    } catch (e) {
      props.onError(e instanceof Error ? e.message : String(e));
      setBusy(false);
    }
  };
  return (
    <Modal title={m.promptLinks.pickTitle(props.assetIds.length)} onClose={props.onClose} wide>
      <div className="prompt-picker" data-prompt-picker data-loaded={choices.data ? "" : undefined}>
        <div className="link-controls">
          <input
            type="search"
            autoFocus
            placeholder={m.prompts.search}
            value={query}
            data-picker-search
            onChange={(e) => setQuery(e.target.value)}
            onKeyDown={(e) => e.stopPropagation()}
          />
          <label>
            {m.prompts.role}
            <select value={role} data-picker-role onChange={(e) => setRole(e.target.value)}>
              {ROLES.map((r) => (
                <option key={r} value={r}>{roleLabel(r)}</option>
              ))}
            </select>
          </label>
        </div>
        {choices.error && <p className="error">{choices.error.message}</p>}
        {choices.data && found.length === 0 && (
          <p className="hint">{choices.data.length ? m.prompts.noMatch : m.promptLinks.noPrompts}</p>
        )}
        <ul className="picker-list">
          {found.map((p) => (
            <li key={p.id}>
              <button className={picked === p.id ? "chosen" : ""} aria-pressed={picked === p.id} data-choice={p.id} onClick={() => setPicked(p.id)}>
                <strong>{p.title || m.prompts.untitled}</strong>
                <span>{p.body}</span>
              </button>
            </li>
          ))}
        </ul>
        <div className="actions">
          <button onClick={props.onClose}>{m.common.cancel}</button>
          <button className="primary" disabled={!picked || busy} data-action="link-picked" onClick={() => void link()}>
            {m.promptLinks.confirm(props.assetIds.length)}
          </button>
        </div>
      </div>
    </Modal>
  );
}

// The prompts of a selection of several assets: how many of them carry
// each, and an unlink from all that do.
export function SelectionPrompts(props: { assetIds: string[]; onError(text: string): void }) {
  const linking = useLinking();
  const choices = usePromptChoices();
  const shared = useMemo(() => sharedPrompts(choices.data ?? [], props.assetIds), [choices.data, props.assetIds]);
  const unlink = (promptId: string, ids: string[]) =>
    void linking.unlink(promptId, ids).catch((e: Error) => props.onError(e.message));
  return (
    <div className="field" data-selection-prompts>
      <span>{m.promptLinks.title}</span>
      {choices.error && <p className="error">{choices.error.message}</p>}
      {choices.data && shared.length === 0 && <p className="hint">{m.promptLinks.noneShared}</p>}
      <ul className="history-prompts">
        {shared.map((s) => (
          <li key={s.prompt.id} data-shared-prompt={s.prompt.id}>
            <p className="history-text">{s.prompt.body}</p>
            <small>{m.promptLinks.carriedBy(s.assetIds.length, props.assetIds.length)}</small>
            <button className="link" data-action="unlink-shared" onClick={() => unlink(s.prompt.id, s.assetIds)}>
              {m.promptLinks.unlinkAll(s.assetIds.length)}
            </button>
          </li>
        ))}
      </ul>
      <LinkPromptButton assetIds={props.assetIds} onError={props.onError} />
    </div>
  );
}
