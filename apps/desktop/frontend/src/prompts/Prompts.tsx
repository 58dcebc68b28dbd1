// The prompt library: every prompt with the assets it is linked to, and the
// assets that carry prompts, from which a prompt pack is assembled.
import "./prompts.css";
import { useEffect, useMemo, useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { assetUrl, errorText, type AssetRecord, type PromptPack, type PromptRecord } from "../bridge";
import { m } from "../messages";
import { Modal } from "../ui/Modal";
import { DeleteConfirm, DraftNotice, useLeaveConfirm } from "../ui/DraftNotice";
import { libraryDraftKey, useDraftScope, useFieldsDraft } from "../ui/drafts";
import {
  assemblePack,
  deletePrompt,
  editPrompt,
  linkPrompt,
  matches,
  packText,
  promptDraftName,
  promptKeys,
  ROLES,
  unlinkPrompt,
  usePickable,
  usePromptIndex,
  writePrompt,
  type PromptEntry,
} from "./data";

const thumb = (a: AssetRecord) => (a.thumb_path ?? a.store_path ? assetUrl((a.thumb_path ?? a.store_path)!) : "");
const roleLabel = (r: string) => m.prompts.roles[r] ?? r;

export function Prompts() {
  const qc = useQueryClient();
  const index = usePromptIndex();
  const scope = useDraftScope();
  const [tab, setTab] = useState<"prompts" | "assets">("prompts");
  const [query, setQuery] = useState("");
  const [chosen, setChosen] = useState<string | null>(null);
  const [writing, setWriting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [pack, setPack] = useState<PromptPack | null>(null);

  const refresh = () => qc.invalidateQueries({ queryKey: promptKeys.all });
  const run = async (work: () => Promise<unknown>) => {
    setError(null);
    try {
      await work();
    } catch (e) {
      setError(errorText(e));
    }
    await refresh();
  };
  const openPack = (ids: string[]) => run(async () => setPack(await assemblePack(ids)));

  const entries = index.data?.prompts ?? [];
  const shown = useMemo(() => entries.filter((e) => matches(e.prompt, query)), [entries, query]);
  const current = entries.find((e) => e.prompt.id === chosen) ?? null;
  const names = useMemo(() => new Map((index.data?.assets ?? []).map((x) => [x.asset.id, x.asset])), [index.data]);

  return (
    <div className="prompts-screen" data-prompts-screen data-loaded={index.data ? "" : undefined}>
      <header className="prompts-top">
        <h1>{m.prompts.title}</h1>
        <div className="tabs" role="tablist">
          {(["prompts", "assets"] as const).map((t) => (
            <button key={t} role="tab" aria-selected={tab === t} className={tab === t ? "active" : ""} data-tab={t} onClick={() => setTab(t)}>
              {t === "prompts" ? m.prompts.tabPrompts : m.prompts.tabAssets}
            </button>
          ))}
        </div>
        <span className="grow" />
        <button className="primary" data-action="write-prompt" onClick={() => setWriting(true)}>
          {m.prompts.write}
        </button>
      </header>
      {error && (
        <div className="prompts-notice error" role="alert">
          <span>{error}</span>
          <button onClick={() => setError(null)}>{m.common.dismiss}</button>
        </div>
      )}
      {index.isError && <div className="prompts-notice error" role="alert">{errorText(index.error)}</div>}
      {!index.data && !index.isError && <div className="hint pad">{m.prompts.loading}</div>}
      {index.data && tab === "prompts" && (
        <div className="prompts-body">
          <aside className="prompt-list">
            <input type="search" placeholder={m.prompts.search} value={query} data-prompt-search onChange={(e) => setQuery(e.target.value)} />
            {entries.length === 0 && <p className="empty-state" data-empty>{m.prompts.empty}</p>}
            {entries.length > 0 && shown.length === 0 && <p className="hint pad">{m.prompts.noMatch}</p>}
            <ul>
              {shown.map((e) => (
                <li key={e.prompt.id}>
                  <button className={"prompt-row" + (e.prompt.id === chosen ? " active" : "")} data-prompt-row={e.prompt.id} onClick={() => setChosen(e.prompt.id)}>
                    <strong>{e.prompt.title ?? m.prompts.untitled}</strong>
                    <span className="body">{e.prompt.body}</span>
                    <span className="hint">{m.prompts.linked(e.links.length)}</span>
                  </button>
                </li>
              ))}
            </ul>
          </aside>
          {current ? (
            <PromptDetail
              key={current.prompt.id}
              entry={current}
              assetOf={(id) => names.get(id)}
              scope={scope}
              run={run}
              onDeleted={() => setChosen(null)}
              onPack={() => openPack(current.links.map((l) => l.assetId))}
            />
          ) : (
            <div className="empty-state">{m.prompts.pick}</div>
          )}
        </div>
      )}
      {index.data && tab === "assets" && <PromptedAssets index={index.data.assets} onPack={openPack} onOpen={(id) => (setChosen(id), setTab("prompts"))} />}
      {writing && scope !== undefined && (
        <PromptForm
          title={m.prompts.write}
          draftKey={libraryDraftKey(scope, promptDraftName())}
          onClose={() => setWriting(false)}
          onSubmit={(title, body, saved) =>
            run(async () => {
              const id = await writePrompt(title, body);
              saved();
              setWriting(false);
              setQuery("");
              setChosen(id);
            })
          }
        />
      )}
      {pack && <PackDialog pack={pack} onClose={() => setPack(null)} />}
    </div>
  );
}

// What is written is kept as a draft as it is typed: a page that died, a
// window closed or Escape give it back when the form opens again for the
// same prompt. Saving drops it, as does a cancel the person confirmed; a
// refused save keeps both the form and the draft.
function PromptForm(props: {
  title: string;
  initial?: PromptRecord;
  draftKey: string | null;
  // `saved` drops the draft: called once the back end took the prompt.
  onSubmit(title: string, body: string, saved: () => void): void;
  onClose(): void;
}) {
  const form = useFieldsDraft(props.draftKey, { title: props.initial?.title ?? "", body: props.initial?.body ?? "" });
  const { title, body } = form.fields;
  const leave = useLeaveConfirm(form, props.onClose);
  return (
    <Modal title={props.title} onClose={props.onClose} wide>
      <form
        className="prompt-form"
        data-prompt-form
        onSubmit={(e) => {
          e.preventDefault();
          if (body.trim()) props.onSubmit(title, body, form.end);
        }}
      >
        {form.restored && <DraftNotice onDiscard={form.discard} />}
        <label className="field">
          <span>{m.prompts.titleLabel}</span>
          <input autoFocus value={title} data-field="title" onChange={(e) => form.set({ title: e.target.value })} />
        </label>
        <label className="field">
          <span>{m.prompts.bodyLabel}</span>
          <textarea rows={8} value={body} data-field="body" onChange={(e) => form.set({ body: e.target.value })} />
        </label>
        {leave.confirm ?? (
          <div className="actions">
            <button type="button" data-action="cancel-prompt" onClick={leave.cancel}>{m.common.cancel}</button>
            <button type="submit" className="primary" disabled={!body.trim()} data-action="save-prompt">
              {m.prompts.save}
            </button>
          </div>
        )}
      </form>
    </Modal>
  );
}

function PromptDetail(props: {
  entry: PromptEntry;
  assetOf(id: string): AssetRecord | undefined;
  scope: string | null | undefined;
  run(work: () => Promise<unknown>): Promise<void>;
  onDeleted(): void;
  onPack(): void;
}) {
  const p = props.entry.prompt;
  const [editing, setEditing] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [linking, setLinking] = useState(false);
  const draftKey = libraryDraftKey(props.scope, promptDraftName(p.id));
  return (
    <section className="prompt-detail" data-prompt-detail={p.id}>
      <header>
        <h2>{p.title ?? m.prompts.untitled}</h2>
        <button data-action="edit-prompt" onClick={() => setEditing(true)}>{m.prompts.edit}</button>
        <button className="danger" data-action="delete-prompt" onClick={() => setDeleting(true)}>{m.prompts.del}</button>
      </header>
      <pre className="prompt-body" data-prompt-body>{p.body}</pre>
      <div className="links-head">
        <h3>{m.prompts.linked(props.entry.links.length)}</h3>
        <button data-action="link-prompt" onClick={() => setLinking(true)}>{m.prompts.link}</button>
        <button data-action="pack-prompt" disabled={props.entry.links.length === 0} onClick={props.onPack}>{m.prompts.pack}</button>
      </div>
      {props.entry.links.length === 0 && <p className="hint">{m.prompts.noLinks}</p>}
      <ul className="linked-assets">
        {props.entry.links.map((l) => {
          const a = props.assetOf(l.assetId);
          return (
            <li key={l.assetId} data-linked-asset={l.assetId} data-role={l.role}>
              {a && thumb(a) && <img src={thumb(a)} alt="" />}
              <span className="name">{a?.name ?? l.assetId}</span>
              <span className="role">{roleLabel(l.role)}</span>
              <button className="link" data-action="unlink" onClick={() => void props.run(() => unlinkPrompt(p, l.assetId))}>
                {m.prompts.unlink}
              </button>
            </li>
          );
        })}
      </ul>
      {editing && props.scope !== undefined && (
        <PromptForm
          title={m.prompts.edit}
          initial={p}
          draftKey={draftKey}
          onClose={() => setEditing(false)}
          onSubmit={(title, body, saved) => void props.run(async () => (await editPrompt(p, title, body), saved(), setEditing(false)))}
        />
      )}
      {deleting && (
        <DeleteConfirm
          title={m.prompts.deleteTitle}
          body={m.prompts.deleteBody(props.entry.links.length)}
          label={m.prompts.del}
          draftKey={draftKey}
          run={props.run}
          remove={() => deletePrompt(p.id)}
          onClose={() => setDeleting(false)}
          onDeleted={props.onDeleted}
        />
      )}
      {linking && (
        <LinkDialog
          already={new Set(props.entry.links.map((l) => l.assetId))}
          onClose={() => setLinking(false)}
          onLink={(ids, role) => void props.run(async () => (await linkPrompt(p.id, ids, role), setLinking(false)))}
        />
      )}
    </section>
  );
}

function LinkDialog(props: { already: Set<string>; onLink(ids: string[], role: string): void; onClose(): void }) {
  const [query, setQuery] = useState("");
  const [typed, setTyped] = useState("");
  const [role, setRole] = useState<string>("main");
  const [picked, setPicked] = useState<string[]>([]);
  useEffect(() => {
    const t = setTimeout(() => setQuery(typed), 200);
    return () => clearTimeout(t);
  }, [typed]);
  const assets = usePickable(query);
  const toggle = (id: string) => setPicked((p) => (p.includes(id) ? p.filter((x) => x !== id) : [...p, id]));
  return (
    <Modal title={m.prompts.linkTitle} onClose={props.onClose} wide>
      <div className="link-dialog" data-link-dialog data-loaded={assets.data ? "" : undefined}>
        <div className="link-controls">
          <input type="search" placeholder={m.prompts.linkSearch} value={typed} data-link-search onChange={(e) => setTyped(e.target.value)} />
          <label>
            {m.prompts.role}
            <select value={role} data-link-role onChange={(e) => setRole(e.target.value)}>
              {ROLES.map((r) => (
                <option key={r} value={r}>{roleLabel(r)}</option>
              ))}
            </select>
          </label>
        </div>
        {assets.isError && <p className="error">{errorText(assets.error)}</p>}
        <div className="pick-grid">
          {(assets.data ?? []).map((a) => (
            <button
              key={a.id}
              className={"pick-tile" + (picked.includes(a.id) ? " chosen" : "")}
              aria-pressed={picked.includes(a.id)}
              data-pick={a.id}
              onClick={() => toggle(a.id)}
            >
              {thumb(a) && <img src={thumb(a)} alt="" />}
              <span>{a.name}{props.already.has(a.id) ? " ✓" : ""}</span>
            </button>
          ))}
        </div>
        <div className="actions">
          <button onClick={props.onClose}>{m.common.cancel}</button>
          <button className="primary" disabled={picked.length === 0} data-action="link-chosen" onClick={() => props.onLink(picked, role)}>
            {m.prompts.linkChosen(picked.length)}
          </button>
        </div>
      </div>
    </Modal>
  );
}

function PromptedAssets(props: { index: { asset: AssetRecord; links: { prompt: PromptRecord; role: string }[] }[]; onPack(ids: string[]): void; onOpen(promptId: string): void }) {
  const [picked, setPicked] = useState<string[]>([]);
  const toggle = (id: string) => setPicked((p) => (p.includes(id) ? p.filter((x) => x !== id) : [...p, id]));
  if (props.index.length === 0) return <p className="empty-state" data-empty-assets>{m.prompts.noAssets}</p>;
  return (
    <div className="prompted-assets" data-prompted-assets>
      <div className="links-head">
        <button className="primary" data-action="pack-chosen" disabled={picked.length === 0} onClick={() => props.onPack(picked)}>
          {m.prompts.pack} · {m.prompts.packAssets(picked.length)}
        </button>
      </div>
      <ul>
        {props.index.map(({ asset, links }) => (
          <li key={asset.id} data-prompted-asset={asset.id} className={picked.includes(asset.id) ? "chosen" : ""}>
            <label className="pick">
              <input type="checkbox" checked={picked.includes(asset.id)} onChange={() => toggle(asset.id)} />
              {thumb(asset) && <img src={thumb(asset)} alt="" />}
              <span className="name">{asset.name}</span>
            </label>
            <div className="chips">
              {links.map((l) => (
                <button key={l.prompt.id} className="chip" data-open-prompt={l.prompt.id} title={l.prompt.body} onClick={() => props.onOpen(l.prompt.id)}>
                  <span className="role">{roleLabel(l.role)}</span> {l.prompt.title ?? l.prompt.body.slice(0, 24)}
                </button>
              ))}
            </div>
          </li>
        ))}
      </ul>
    </div>
  );
}

function PackDialog(props: { pack: PromptPack; onClose(): void }) {
  const [notice, setNotice] = useState<string | null>(null);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(packText(props.pack));
      setNotice(m.prompts.copied);
    } catch (e) {
      setNotice(errorText(e));
    }
  };
  return (
    <Modal title={m.prompts.packTitle} onClose={props.onClose} wide>
      <div className="pack" data-pack>
        <p className="hint">{m.prompts.packAssets(props.pack.asset_ids.length)}</p>
        <pre data-pack-prompt>{props.pack.prompt}</pre>
        {props.pack.references.length > 0 && (
          <>
            <h3>{m.prompts.packRefs}</h3>
            <ul className="refs">
              {props.pack.references.map((r, i) => (
                <li key={i}>{r}</li>
              ))}
            </ul>
          </>
        )}
        {notice && <p className="hint" role="status">{notice}</p>}
        <div className="actions">
          <button onClick={props.onClose}>{m.common.dismiss}</button>
          <button className="primary" data-action="copy-pack" onClick={() => void copy()}>{m.prompts.copy}</button>
        </div>
      </div>
    </Modal>
  );
}
