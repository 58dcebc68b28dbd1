// The project's workflow document beside the canvas, and the template
// library: save as template, apply, export, delete.
import "./workflow.css";
import { useCallback, useEffect, useState } from "react";
import { errorText, invokeShell } from "../../bridge";
import { m } from "../../messages";
import { useAgentModes } from "../cards/data";
import { Modal } from "../../ui/Modal";
import {
  NODE_KINDS,

  dirty,
  discardMine,
  edited,
  newNode,
  nodeLabels,
  opened,
  sourcesOf,
  toTemplate,
  uniqueId,
  withNode,
  withSources,
  withoutNode,
  type NodeKind,
  type Port,
  type TemplateDocument,
  type TemplateProblem,
  type WorkflowNode,
  type WorkflowState,
} from "./model";
import { applyToProject, deleteTemplate, exportTemplate, keepMine, listTemplates, readWorkflow, saveTemplate, saveWorkflow, type SaveOutcome } from "./ops";

const EDITABLE_PORTS: Port[] = ["text", "image", "signal"];

export function problemText(p: TemplateProblem): string {
  switch (p.kind) {
    case "no_name":
      return m.workflow.needName;
    case "too_few":
      return m.workflow.tooFew(p.min);
    case "too_many":
      return m.workflow.tooMany(p.max);
    case "unsupported":
      return m.workflow.unsupported(p.nodes.length);
  }
}

export function WorkflowPanel(props: { projectId: string; onClose(): void }) {
  const { projectId } = props;
  // Running a workflow is the workflow cards' work, behind the labs switch.
  const modes = useAgentModes();
  const [state, setState] = useState<WorkflowState | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [notice, setNotice] = useState<{ text: string; error?: boolean } | null>(null);
  const [busy, setBusy] = useState(false);
  const [templates, setTemplates] = useState<TemplateDocument[] | null>(null);
  const [templateError, setTemplateError] = useState<string | null>(null);
  const [naming, setNaming] = useState(false);
  const [confirmDelete, setConfirmDelete] = useState<string | null>(null);
  const [kind, setKind] = useState<NodeKind>("generation");

  const reload = useCallback(async () => {
    setLoadError(null);
    try {
      setState(opened(await readWorkflow(projectId)));
    } catch (e) {
      setLoadError(errorText(e));
    }
  }, [projectId]);
  const reloadTemplates = useCallback(async () => {
    try {
      setTemplates(await listTemplates());
      setTemplateError(null);
    } catch (e) {
      setTemplateError(errorText(e));
    }
  }, []);
  useEffect(() => {
    void reload();
    void reloadTemplates();
  }, [reload, reloadTemplates]);

  const settle = (o: SaveOutcome, done: string) => {
    setState(o.state);
    if (o.kind === "saved") setNotice({ text: done });
    else if (o.kind === "conflict") setNotice({ text: m.workflow.conflict(o.error), error: true });
    else setNotice({ text: m.workflow.refused(o.error), error: true });
  };
  const guarded = async (work: () => Promise<void>) => {
    setBusy(true);
    try {
      await work();
    } catch (e) {
      setNotice({ text: errorText(e), error: true });
    } finally {
      setBusy(false);
    }
  };

  const save = () => state && guarded(async () => settle(await saveWorkflow(projectId, state), m.workflow.saved));
  const mine = () => state && guarded(async () => settle(await keepMine(projectId, state), m.workflow.saved));
  const edit = (f: (s: WorkflowState) => WorkflowState["draft"]) => setState((s) => (s ? edited(s, f(s)) : s));

  const saveAsTemplate = (name: string, description: string) =>
    state &&
    guarded(async () => {
      const made = toTemplate(state.draft, { id: uniqueId((templates ?? []).map((t) => t.id), `tpl-${Date.now().toString(36)}-`), name, description });
      if ("problem" in made) {
        setNotice({ text: problemText(made.problem), error: true });
        return;
      }
      const stored = await saveTemplate(made.template);
      setNotice({ text: m.workflow.templateSaved(stored.name) });
      await reloadTemplates();
    });
  const apply = (t: TemplateDocument) => state && guarded(async () => settle(await applyToProject(projectId, state, t), m.workflow.applied(t.name)));
  const remove = (t: TemplateDocument) =>
    guarded(async () => {
      setConfirmDelete(null);
      try {
        await deleteTemplate(t);
        setNotice({ text: m.workflow.templateDeleted(t.name) });
      } catch (e) {
        // Changed or removed elsewhere: the list shown is stale.
        setNotice({ text: errorText(e), error: true });
      }
      await reloadTemplates();
    });
  const exportTo = (t: TemplateDocument) =>
    guarded(async () => {
      const path = await invokeShell<string | null>("dialog.save", {
        options: { title: m.workflow.exportTitle, filters: [{ name: "JSON", extensions: ["json"] }], defaultPath: `${t.name}.json` },
      });
      if (!path) return;
      await exportTemplate(t, path);
      setNotice({ text: m.workflow.exported(path) });
    });

  const doc = state?.draft;
  return (
    <aside className="workflow-panel" aria-label={m.workflow.title} data-workflow-panel data-revision={state?.revision ?? ""}>
      <header>
        <h3>{m.workflow.title}</h3>
        {state && <span className="revision">{m.workflow.revision(state.revision)}</span>}
        <button className="icon" aria-label={m.canvas.close} onClick={props.onClose}>×</button>
      </header>
      {loadError && (
        <div className="wf-notice error" role="alert">
          <span>{loadError}</span>
          <button onClick={() => void reload()}>{m.workflow.reload}</button>
        </div>
      )}
      <p className="hint" data-workflow-run-hint={modes.qv ? "cards" : "switch"}>{modes.qv ? m.workflow.howToRun : m.workflow.howToRunOff}</p>
      {!state && !loadError && <div className="hint">{m.workflow.loading}</div>}
      {notice && (
        <div className={"wf-notice" + (notice.error ? " error" : "")} role={notice.error ? "alert" : "status"} data-wf-notice>
          <span>{notice.text}</span>
          <button className="icon" aria-label={m.canvas.close} onClick={() => setNotice(null)}>×</button>
        </div>
      )}
      {state?.conflict && (
        <div className="wf-notice conflict" role="alert" data-wf-conflict>
          <span>{m.workflow.conflictChoice}</span>
          <button disabled={busy} onClick={() => void mine()}>{m.workflow.keepMine}</button>
          <button disabled={busy} onClick={() => setState(discardMine(state))}>{m.workflow.discardMine}</button>
        </div>
      )}
      {state && doc && (
        <>
          <div className="wf-actions">
            <select value={kind} aria-label={m.workflow.kind} onChange={(e) => setKind(e.target.value as NodeKind)}>
              {NODE_KINDS.map((k) => <option key={k} value={k}>{m.workflow.kinds[k]}</option>)}
            </select>
            <button onClick={() => edit((s) => withNode(s.draft, newNode(s.draft, kind)))}>{m.workflow.addNode}</button>
            <span className="grow" />
            <button onClick={() => void reload()} disabled={busy}>{m.workflow.reload}</button>
            <button className="primary" data-wf-save disabled={busy || state.conflict || !dirty(state)} onClick={() => void save()}>{m.workflow.save}</button>
          </div>
          {doc.nodes.length === 0 && <div className="hint">{m.workflow.empty}</div>}
          <ol className="wf-nodes">
            {doc.nodes.map((n) => (
              <NodeRow key={n.id} node={n} all={doc.nodes} onChange={(next) => edit((s) => withNode(s.draft, next))} onRemove={() => edit((s) => withoutNode(s.draft, n.id))}
                onSources={(port, from) => edit((s) => withSources(s.draft, n.id, port, from))} />
            ))}
          </ol>
        </>
      )}

      <section className="wf-templates">
        <div className="wf-actions">
          <h4>{m.workflow.templates}</h4>
          <span className="grow" />
          <button data-wf-save-template disabled={!state || busy || !state.draft.nodes.length} onClick={() => setNaming(true)}>{m.workflow.saveAsTemplate}</button>
        </div>
        {templateError && (
          <div className="wf-notice error" role="alert">
            <span>{templateError}</span>
            <button onClick={() => void reloadTemplates()}>{m.workflow.reload}</button>
          </div>
        )}
        {templates && templates.length === 0 && <div className="hint">{m.workflow.noTemplates}</div>}
        {templates?.map((t) => (
          <div key={t.id} className="wf-template" data-template={t.id} data-template-revision={t.revision}>
            <div className="line">
              <strong title={t.description || t.name}>{t.name}</strong>
              <span className="meta">{m.workflow.templateMeta(t.plan.nodes.length, t.revision)}</span>
            </div>
            {t.description && <div className="desc">{t.description}</div>}
            <div className="line">
              <button data-wf-apply disabled={!state || busy || state.conflict} onClick={() => void apply(t)}>{m.workflow.apply}</button>
              <button data-wf-export disabled={busy} onClick={() => void exportTo(t)}>{m.workflow.export}</button>
              {confirmDelete === t.id ? (
                <>
                  <button className="danger" data-wf-confirm-delete disabled={busy} onClick={() => void remove(t)}>{m.workflow.confirmDelete}</button>
                  <button onClick={() => setConfirmDelete(null)}>{m.common.cancel}</button>
                </>
              ) : (
                <button data-wf-delete disabled={busy} onClick={() => setConfirmDelete(t.id)}>{m.workflow.delete}</button>
              )}
            </div>
          </div>
        ))}
      </section>
      {naming && <TemplateDialog onClose={() => setNaming(false)} onSubmit={(name, description) => { setNaming(false); void saveAsTemplate(name, description); }} />}
    </aside>
  );
}

function NodeRow(props: {
  node: WorkflowNode;
  all: WorkflowNode[];
  onChange(n: WorkflowNode): void;
  onRemove(): void;
  onSources(port: Port, from: string[]): void;
}) {
  const n = props.node;
  const labels = nodeLabels(props.all, (k) => m.workflow.kinds[k] ?? k);
  const label = (id: string) => labels.get(id) ?? m.workflow.missingNode;
  const others = props.all.filter((x) => x.id !== n.id && x.kind !== "planner");
  const ports = n.kind === "trigger" ? [] : EDITABLE_PORTS.filter((p) => (p === "signal" ? others.some((o) => o.kind === "trigger") : true));
  return (
    <li className="wf-node" data-wf-node={n.id} data-kind={n.kind}>
      <div className="line">
        <strong>{label(n.id)}</strong>
        <span className="grow" />
        <button className="icon" aria-label={m.workflow.removeNode} onClick={props.onRemove}>×</button>
      </div>
      <textarea rows={2} value={n.prompt} placeholder={m.workflow.promptPlaceholder} onChange={(e) => props.onChange({ ...n, prompt: e.target.value })} />
      {ports.map((port) => {
        const from = sourcesOf(n, port);
        const candidates = others.filter((o) => !from.includes(o.id) && (port !== "signal" || o.kind === "trigger"));
        return (
          <div key={port} className="wf-port" data-port={port}>
            <span className="port">{m.workflow.ports[port]}</span>
            {from.map((id) => (
              <span key={id} className="chip">
                {label(id)}
                <button className="icon" aria-label={m.workflow.unbind} onClick={() => props.onSources(port, from.filter((x) => x !== id))}>×</button>
              </span>
            ))}
            {candidates.length > 0 && (
              <select value="" aria-label={m.workflow.bindFrom(m.workflow.ports[port])} onChange={(e) => e.target.value && props.onSources(port, [...from, e.target.value])}>
                <option value="">{m.workflow.bindPick}</option>
                {candidates.map((o) => <option key={o.id} value={o.id}>{label(o.id)}</option>)}
              </select>
            )}
          </div>
        );
      })}
    </li>
  );
}

function TemplateDialog(props: { onClose(): void; onSubmit(name: string, description: string): void }) {
  const [name, setName] = useState("");
  const [description, setDescription] = useState("");
  return (
    <Modal title={m.workflow.saveAsTemplate} onClose={props.onClose}>
      <label className="field">
        <span>{m.workflow.templateName}</span>
        <input autoFocus value={name} maxLength={120} onChange={(e) => setName(e.target.value)} onKeyDown={(e) => e.key === "Enter" && name.trim() && props.onSubmit(name.trim(), description)} />
      </label>
      <label className="field">
        <span>{m.workflow.templateDescription}</span>
        <textarea rows={3} value={description} maxLength={2000} onChange={(e) => setDescription(e.target.value)} />
      </label>
      <div className="actions">
        <button onClick={props.onClose}>{m.common.cancel}</button>
        <button className="primary" disabled={!name.trim()} onClick={() => props.onSubmit(name.trim(), description)}>{m.common.ok}</button>
      </div>
    </Modal>
  );
}

