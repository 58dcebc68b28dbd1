// Visual profiles: style guides distilled from a folder or a set of assets,
// reviewed as drafts, confirmed, and tried out with validation images.
import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useMemo, useReducer, useState } from "react";
import { assetUrl, errorText, type Folder } from "../bridge";
import { isOrdinary, useFolders } from "../library/data";
import { m } from "../messages";
import { hashQuery } from "../ui/address";
import { CloudNote, useCloudControl } from "../ui/CloudNote";
import { Modal } from "../ui/Modal";
import {
  confirmProfile,
  deleteProfile,
  discardValidation,
  extractFromAssets,
  extractFromFolder,
  generateValidation,
  keepValidation,
  observeAssets,
  profileMade,
  profileStored,
  saveDraft,
  useFolderPreview,
  useInputPreview,
  useProfile,
  useProfileList,
  type Generated,
  type ObserveProgress,
} from "./data";
import {
  bySource,
  CATEGORIES,
  editor,
  editRule,
  emptyEditor,
  needsReview,
  newRule,
  POLARITIES,
  problem,
  removeRule,
  sameRules,
  type Profile,
  type Rule,
} from "./model";
import "./profiles.css";

const t = () => m.profiles;

function setAddress(p: URLSearchParams) {
  const s = p.toString();
  history.replaceState(null, "", "#/profiles" + (s ? "?" + s : ""));
}

export function Profiles() {
  const qc = useQueryClient();
  const list = useProfileList();
  const [selected, setSelected] = useState<string | null>(() => hashQuery(location.hash).get("profile"));
  const [creating, setCreating] = useState<"folder" | "assets" | null>(() => (hashQuery(location.hash).get("assets") ? "assets" : null));
  const groups = useMemo(() => bySource(list.data ?? []), [list.data]);

  useEffect(() => {
    const p = hashQuery(location.hash);
    if (selected) p.set("profile", selected);
    else p.delete("profile");
    setAddress(p);
  }, [selected]);
  useEffect(() => {
    if (!selected && groups.length > 0) setSelected(groups[0].versions[0].id);
  }, [groups, selected]);
  // A profile archived or deleted meanwhile, here or elsewhere, is no longer
  // shown as if it were still there.
  useEffect(() => {
    if (!selected || !list.isSuccess) return;
    if (!(list.data ?? []).some((p) => p.id === selected)) setSelected(groups[0]?.versions[0]?.id ?? null);
  }, [list.isSuccess, list.data, groups, selected]);

  const made = (p: Profile) => {
    profileMade(qc);
    setCreating(null);
    const q = hashQuery(location.hash);
    q.delete("assets");
    setAddress(q);
    setSelected(p.id);
  };

  return (
    <div className="profiles">
      <aside className="profiles-list">
        <header>
          <h2>{t().title}</h2>
          <button className="primary" onClick={() => setCreating("folder")} data-action="new-folder">{t().fromFolder}</button>
        </header>
        {list.isLoading && <p className="hint">{m.grid.loading}</p>}
        {list.error && <p className="error-text">{errorText(list.error)}</p>}
        {list.data && groups.length === 0 && <p className="hint" data-empty>{t().empty}</p>}
        {groups.map((g) => (
          <section key={g.folderId}>
            <h3>{g.name}</h3>
            {g.versions.map((p) => (
              <button
                key={p.id}
                className={"profile-item" + (p.id === selected ? " selected" : "")}
                data-profile={p.id}
                onClick={() => setSelected(p.id)}
              >
                <span>v{p.version}</span>
                <span className={"badge " + p.status}>{t().status[p.status]}</span>
                <span className="muted">{t().ruleCount(p.ruleCount)}</span>
              </button>
            ))}
          </section>
        ))}
      </aside>
      <main className="profiles-detail">
        {selected ? (
          <Detail key={selected} id={selected} onGone={() => setSelected(null)} />
        ) : (
          <div className="empty-state">{t().pick}</div>
        )}
      </main>
      {creating === "folder" && <FromFolder onClose={() => setCreating(null)} onMade={made} />}
      {creating === "assets" && (
        <FromAssets
          ids={(hashQuery(location.hash).get("assets") ?? "").split(",").filter(Boolean)}
          onClose={() => {
            setCreating(null);
            const q = hashQuery(location.hash);
            q.delete("assets");
            setAddress(q);
          }}
          onMade={made}
        />
      )}
    </div>
  );
}

// Asks image understanding for the brand observations that the assets lack.
function useObserve(onDone: () => void) {
  const [state, setState] = useState<ObserveProgress | null>(null);
  const run = async (ids: string[]) => {
    await observeAssets(ids, setState);
    onDone();
  };
  return { state, run, running: !!state && state.done < state.total };
}

function Observe(props: { missing: string[]; observe: ReturnType<typeof useObserve> }) {
  const s = props.observe.state;
  return (
    <div className="observe">
      {props.missing.length > 0 && (
        <button onClick={() => void props.observe.run(props.missing)} disabled={props.observe.running} data-action="observe">
          {t().observe(props.missing.length)}
        </button>
      )}
      {s && s.done < s.total && <span className="hint" data-observing>{t().observing(s.done, s.total)}</span>}
      {s && s.failed.length > 0 && <p className="error-text">{s.failed[s.failed.length - 1]}</p>}
    </div>
  );
}

function FromFolder(props: { onClose(): void; onMade(p: Profile): void }) {
  const folders = useFolders({ fresh: true });
  const ordinary = (folders.data ?? []).filter(isOrdinary);
  const [folderId, setFolderId] = useState("");
  const cloud = useCloudControl();
  const preview = useFolderPreview(folderId);
  const observe = useObserve(() => void preview.refetch());
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const p = preview.data;
  const extract = async (cloud: boolean) => {
    if (!p) return;
    setError(null);
    setBusy(cloud ? t().extractingCloud : t().extractingLocal);
    try {
      props.onMade(await extractFromFolder(folderId, cloud, p.assetIds));
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(null);
    }
  };
  return (
    <Modal title={t().fromFolder} onClose={() => !busy && props.onClose()} wide>
      <label className="profiles-field">
        <span>{t().folder}</span>
        <select value={folderId} onChange={(e) => setFolderId(e.target.value)} data-folder-select>
          <option value="">{t().chooseFolder}</option>
          {ordinary.map((f: Folder) => <option key={f.id} value={f.id}>{f.name}</option>)}
        </select>
      </label>
      {preview.error && <p className="error-text">{errorText(preview.error)}</p>}
      {p && (
        <div className="profiles-preview" data-preview>
          <p>{t().coverage(p.effective, p.inFolder)}</p>
          <p className="hint">{t().localHint}</p>
          {p.missing.length > 0 && (
            <ul className="missing">
              {p.missing.map((x) => <li key={x.assetId}>{x.name} · {t().reasons[x.reason] ?? x.reason}</li>)}
            </ul>
          )}
          <Observe missing={p.missing.map((x) => x.assetId)} observe={observe} />
        </div>
      )}
      {error && <p className="error-text" data-error>{error}</p>}
      <div className="actions">
        {busy && <span className="hint" data-extracting>{busy}</span>}
        <button onClick={props.onClose} disabled={!!busy}>{m.common.cancel}</button>
        <button onClick={() => void extract(false)} disabled={!p || p.inFolder === 0 || !!busy || observe.running} title={t().localHint} data-action="extract-local">{t().extractLocal}</button>
        <button className="primary" onClick={() => void extract(true)} disabled={!p || p.effective < p.minRequired || p.missing.length > 0 || !!busy || observe.running || cloud.control.disabled} title={cloud.control.title} data-action="extract-cloud">{t().extractCloud}</button>
      </div>
      <CloudNote availability={cloud.availability} />
    </Modal>
  );
}

function FromAssets(props: { ids: string[]; onClose(): void; onMade(p: Profile): void }) {
  const [name, setName] = useState("");
  const [requirements, setRequirements] = useState("");
  const cloud = useCloudControl();
  const missing = useInputPreview(props.ids);
  const observe = useObserve(() => void missing.refetch());
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const extract = async () => {
    setError(null);
    setBusy(true);
    try {
      props.onMade(await extractFromAssets(props.ids, name, requirements));
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const lacking = missing.data ?? [];
  return (
    <Modal title={t().fromAssets(props.ids.length)} onClose={() => !busy && props.onClose()} wide>
      <CloudNote availability={cloud.availability} />
      <label className="profiles-field">
        <span>{t().name}</span>
        <input value={name} maxLength={80} onChange={(e) => setName(e.target.value)} placeholder={t().namePlaceholder} />
      </label>
      <label className="profiles-field">
        <span>{t().requirements}</span>
        <textarea rows={3} value={requirements} maxLength={4000} onChange={(e) => setRequirements(e.target.value)} placeholder={t().requirementsPlaceholder} />
      </label>
      {missing.error && <p className="error-text">{errorText(missing.error)}</p>}
      {missing.data && <p>{lacking.length === 0 ? t().allObserved(props.ids.length) : t().lacking(lacking.length, props.ids.length)}</p>}
      <Observe missing={lacking} observe={observe} />
      {error && <p className="error-text" data-error>{error}</p>}
      <div className="actions">
        {busy && <span className="hint">{t().extractingCloud}</span>}
        <button onClick={props.onClose} disabled={busy}>{m.common.cancel}</button>
        <button className="primary" onClick={() => void extract()} disabled={busy || !name.trim() || lacking.length > 0 || !missing.data || observe.running || cloud.control.disabled} title={cloud.control.title} data-action="extract-cloud">{t().extractCloud}</button>
      </div>
    </Modal>
  );
}

function Detail(props: { id: string; onGone(): void }) {
  const qc = useQueryClient();
  const q = useProfile(props.id);
  const [ed, dispatch] = useReducer(editor, emptyEditor);
  const rules = ed.rules;
  const setRules = (next: Rule[]) => dispatch({ type: "set", rules: next });
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const p = q.data;
  useEffect(() => {
    if (p) dispatch({ type: "stored", rules: p.rules });
  }, [p]);
  if (q.error) return <div className="empty-state error-text">{errorText(q.error)}</div>;
  if (!p || !rules) return <div className="empty-state">{m.grid.loading}</div>;

  const draft = p.status === "draft";
  const changed = !sameRules(rules, p.rules);
  const bad = problem(rules, t().problems);
  const review = rules.filter(needsReview).length;
  const refresh = (next: Profile) => profileStored(qc, props.id, next);
  const act = async (f: () => Promise<unknown>) => {
    setError(null);
    setBusy(true);
    try {
      await f();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const save = () =>
    act(async () => {
      const sent = rules;
      const next = await saveDraft(p.id, sent);
      dispatch({ type: "saved", sent, rules: next.rules });
      refresh(next);
    });
  const confirm = () => act(async () => refresh(await confirmProfile(p.id)));
  const remove = () =>
    act(async () => {
      await deleteProfile(qc, p.id);
      setDeleting(false);
      props.onGone();
    });

  return (
    <div className="profile" data-profile-detail={p.id} data-status={p.status} data-busy={busy ? "" : undefined}>
      <header className="profile-head">
        <h2>{p.name} · v{p.version}</h2>
        <span className={"badge " + p.status}>{t().status[p.status]}</span>
        <span className="muted">{t().extractors[p.extractor] ?? p.extractor} · {t().sources(p.sourceCount)}</span>
        <span className="spacer" />
        {draft && <button onClick={() => void save()} disabled={!changed || !!bad || busy} data-action="save-draft">{t().saveDraft}</button>}
        {draft && <button className="primary" onClick={() => void confirm()} disabled={changed || review > 0 || busy} data-action="confirm">{t().confirm}</button>}
        <button className="danger" onClick={() => setDeleting(true)} disabled={busy}>{t().delete}</button>
      </header>
      {p.summary && <p className="profile-summary">{p.summary}</p>}
      {p.sourceRequirements && <p className="hint">{t().requirements}：{p.sourceRequirements}</p>}
      {error && <p className="error-text" data-error>{error}</p>}
      {draft && changed && <p className="hint">{t().unsaved}</p>}
      {draft && review > 0 && <p className="warn" data-review>{t().review(review)}</p>}
      {bad && <p className="error-text" data-problem>{bad.text}</p>}
      <section>
        <h3>{t().rules} · {rules.length}/64</h3>
        <table className="rules" data-rules>
          <thead>
            <tr><th className="c-category">{t().category}</th><th className="c-polarity">{t().polarity}</th><th>{t().value}</th><th className="c-confidence">{t().confidence}</th><th className="c-remove" /></tr>
          </thead>
          <tbody>
            {rules.map((r, i) => (
              <tr key={i} className={(needsReview(r) ? "review " : "") + (bad?.index === i ? "bad" : "")}>
                <td>
                  <select disabled={!draft} value={r.category} onChange={(e) => setRules(editRule(rules, i, { category: e.target.value }))} aria-label={t().category}>
                    {CATEGORIES.map((c) => <option key={c} value={c}>{t().categories[c]}</option>)}
                    {!(CATEGORIES as readonly string[]).includes(r.category) && <option value={r.category}>{r.category}</option>}
                  </select>
                </td>
                <td>
                  <select disabled={!draft} value={r.polarity} onChange={(e) => setRules(editRule(rules, i, { polarity: e.target.value }))} aria-label={t().polarity}>
                    {POLARITIES.map((x) => <option key={x} value={x}>{t().polarities[x]}</option>)}
                  </select>
                </td>
                <td>
                  <input readOnly={!draft} value={r.value} maxLength={400} onChange={(e) => setRules(editRule(rules, i, { value: e.target.value }))} aria-label={t().value} />
                </td>
                <td className="muted">{Math.round(r.confidence * 100)}%{r.confirmedByUser ? " ✓" : ""}</td>
                <td>{draft && <button className="icon" aria-label={t().removeRule} title={t().removeRule} onClick={() => setRules(removeRule(rules, i))}>×</button>}</td>
              </tr>
            ))}
          </tbody>
        </table>
        {draft && <button onClick={() => setRules([...rules, newRule()])} disabled={rules.length >= 64} data-action="add-rule">{t().addRule}</button>}
      </section>
      {p.contentThemes.length > 0 && (
        <section>
          <h3>{t().themes}</h3>
          <div className="chips">{p.contentThemes.map((x) => <span key={x.value} className="chip">{x.value} · {Math.round(x.coverage * 100)}%</span>)}</div>
        </section>
      )}
      {p.conflicts.length > 0 && (
        <section>
          <h3>{t().conflicts}</h3>
          <ul>{p.conflicts.map((c, i) => <li key={i}>{c.description}：{c.sideA.value} ↔ {c.sideB.value}</li>)}</ul>
        </section>
      )}
      {p.candidateDirections.length > 0 && (
        <section>
          <h3>{t().directions}</h3>
          <ul>{p.candidateDirections.map((d, i) => <li key={i}><b>{d.label}</b> {d.summary}</li>)}</ul>
        </section>
      )}
      <Validation profileId={p.id} />
      {deleting && (
        <Modal title={t().deleteTitle} onClose={() => setDeleting(false)}>
          <p>{t().deleteText(p.name, p.version)}</p>
          <div className="actions">
            <button onClick={() => setDeleting(false)}>{m.common.cancel}</button>
            <button className="danger" onClick={() => void remove()} disabled={busy}>{t().delete}</button>
          </div>
        </Modal>
      )}
    </div>
  );
}

function Validation(props: { profileId: string }) {
  const qc = useQueryClient();
  const [theme, setTheme] = useState("");
  const [state, setState] = useState<{ phase: "idle" } | { phase: "running" } | { phase: "shown"; g: Generated } | { phase: "kept"; name: string }>({ phase: "idle" });
  const [error, setError] = useState<string | null>(null);
  const generate = async () => {
    setError(null);
    setState({ phase: "running" });
    try {
      const g = await generateValidation(props.profileId, theme);
      setState({ phase: "shown", g });
    } catch (e) {
      setError(errorText(e));
      setState({ phase: "idle" });
    }
  };
  const keep = async (g: Generated) => {
    try {
      const a = await keepValidation(qc, props.profileId, g.imagePath);
      setState({ phase: "kept", name: a.name });
    } catch (e) {
      setError(errorText(e));
    }
  };
  const discard = async (g: Generated) => {
    try {
      await discardValidation(g.imagePath);
      setState({ phase: "idle" });
    } catch (e) {
      setError(errorText(e));
    }
  };
  return (
    <section className="validation" data-validation>
      <h3>{t().validation}</h3>
      <div className="row">
        <input value={theme} onChange={(e) => setTheme(e.target.value)} placeholder={t().themePlaceholder} onKeyDown={(e) => e.stopPropagation()} />
        <button onClick={() => void generate()} disabled={state.phase === "running" || state.phase === "shown" || !theme.trim()}>{t().generate}</button>
      </div>
      {state.phase === "running" && <p className="hint">{t().generating}</p>}
      {state.phase === "shown" && (
        <figure>
          <img src={assetUrl(state.g.imagePath)} alt="" />
          <figcaption className="hint">{state.g.prompt}</figcaption>
          <div className="actions">
            <button onClick={() => void discard(state.g)}>{t().discard}</button>
            <button className="primary" onClick={() => void keep(state.g)}>{t().keep}</button>
          </div>
        </figure>
      )}
      {state.phase === "kept" && <p className="hint">{t().kept(state.name)}</p>}
      {error && <p className="error-text">{error}</p>}
    </section>
  );
}
