// The projects screen: every project with its cover, and the canvas of the
// one that is open ("#/projects/<id>").
import "./projects.css";
import { useEffect, useMemo, useReducer, useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { assetUrl, errorText } from "../bridge";
import { Canvas } from "../canvas/Canvas";
import { refreshCanvas, useCanvas } from "../canvas/data";
import { focusOf } from "../canvas/lookup";
import { GenerationPanel } from "../generation/Composer";
import { refsOf } from "../generation/link";
import { useGeneration, useReadiness } from "../generation/useGeneration";
import { DRAG_TYPE } from "../library/Grid";
import { m } from "../messages";
import { ContextMenu, type MenuItem } from "../ui/ContextMenu";
import { Modal, PromptDialog } from "../ui/Modal";
import { RadioOption } from "../ui/RadioOption";
import {
  addAssets as addToProject,
  chooseFolder,
  createBlankProject,
  createFolderProject,
  createSampleProject,
  createUntitledProject,
  deleteProject,
  formatTime,
  isSampleProject,
  makeActive as activate,
  openProject,
  placeDirectResult,
  placeSamplePictures,
  refreshProject,
  removeAssets,
  renameProject,
  rereadProjects,
  useAssetCount,
  useCover,
  useDeleteImpact,
  useMembers,
  useProjectList,
  useTitleFromFirstPrompt,
  type DeleteMode,
  type Project,
} from "./data";
import { initialDelete, initialList, mayDelete, planOf, reduceDelete, reduceList, runChange, toggled } from "./model";

const PREFIX = "#/projects";

function openedId(hash: string): string | null {
  if (!hash.startsWith(PREFIX + "/")) return null;
  const id = decodeURIComponent(hash.slice(PREFIX.length + 1).split("?")[0]);
  return id || null;
}

function go(hash: string) {
  history.pushState(null, "", hash);
  window.dispatchEvent(new HashChangeEvent("hashchange"));
}

export function Projects() {
  const [hash, setHash] = useState(location.hash);
  useEffect(() => {
    const follow = () => setHash(location.hash);
    window.addEventListener("hashchange", follow);
    window.addEventListener("popstate", follow);
    return () => {
      window.removeEventListener("hashchange", follow);
      window.removeEventListener("popstate", follow);
    };
  }, []);
  const id = openedId(hash);
  return id ? <ProjectCanvas key={id} projectId={id} refs={refsOf(hash)} focus={focusOf(hash)} /> : <ProjectList />;
}

function ProjectCanvas(props: { projectId: string; refs: string[]; focus: string | null }) {
  const list = useProjectList();
  const qc = useQueryClient();
  const project = list.data?.find((p) => p.id === props.projectId);
  const [panel, setPanel] = useState(true);
  const readiness = useReadiness();
  const reread = () => refreshCanvas(qc, props.projectId);
  const gen = useGeneration({
    onDirectResult: (ids, s, place) => void placeDirectResult(ids, s, place).then(reread, reread),
  });
  const sample = !!project && isSampleProject(project);
  useEffect(() => {
    if (sample) void placeSamplePictures(props.projectId).then((placed) => placed && reread(), () => {});
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [sample, props.projectId]);
  useTitleFromFirstPrompt(project, useCanvas(props.projectId).data);
  // Opening a project makes it the one the user works in.
  useEffect(() => {
    openProject(props.projectId).then(
      () => rereadProjects(qc),
      () => {},
    );
  }, [props.projectId, qc]);
  const jobs = useMemo(() => gen.jobs, [gen.jobs]);
  return (
    <div className="project-page">
      <header className="project-head">
        <button className="link" onClick={() => go(PREFIX)}>‹ {m.projects.back}</button>
        <h1>{project?.name ?? ""}</h1>
      </header>
      <Canvas
        projectId={props.projectId}
        focus={props.focus}
        jobs={jobs}
        onCancel={gen.cancel}
        onRetry={(id) => gen.retry(id)}
        onRetrieve={gen.retrieve}
        toolbar={() => (
          <button className={panel ? "active" : ""} data-open-generation onClick={() => setPanel(!panel)}>{m.generation.open}</button>
        )}
        side={(ctx) => panel && <GenerationPanel key={props.refs.join(",")} ctx={ctx} gen={gen} readiness={readiness} initialRefs={props.refs} onClose={() => setPanel(false)} />}
      />
    </div>
  );
}

function ProjectList() {
  const qc = useQueryClient();
  const list = useProjectList();
  const count = useAssetCount();
  const [state, dispatch] = useReducer(reduceList, initialList);
  const { notice, busy, naming, deleting, members, menu, active } = state;
  const setNaming = (n: typeof naming) => dispatch({ type: "naming", naming: n });

  const again = () => rereadProjects(qc);
  const run = (work: () => Promise<string | void>) => runChange(dispatch, work, errorText, again);

  const createBlank = () =>
    setNaming({
      title: m.projects.newBlank,
      initial: m.projects.blankDefault,
      // Left with the provisional name, the project is named after its
      // first prompt.
      submit: (name) =>
        void run(async () => {
          if (!name.trim() || name.trim() === m.projects.blankDefault) {
            await createUntitledProject(m.projects.blankDefault, m.canvas.threadTitle(1));
            return m.projects.created(m.projects.blankDefault, 0);
          }
          return m.projects.created(await createBlankProject(name), 0);
        }),
    });
  const createFromFolder = async () => {
    const path = await chooseFolder(m.projects.chooseFolder);
    if (!path) return;
    await run(async () => {
      const r = await createFolderProject(path);
      return m.projects.created(r.name, r.imported);
    });
  };
  const createSample = () =>
    run(async () => {
      go(`${PREFIX}/${encodeURIComponent(await createSampleProject())}`);
    });

  const rename = (p: Project) =>
    setNaming({
      title: m.projects.rename,
      initial: p.name,
      submit: (title) => void run(async () => await renameProject(p.id, title)),
    });
  const refresh = (p: Project) => run(async () => m.projects.refreshed(await refreshProject(p.id)));
  const makeActive = (p: Project) =>
    run(async () => {
      await activate(p.id);
      dispatch({ type: "active", id: p.id });
    });
  const addAssets = (p: Project, ids: string[]) =>
    run(async () => {
      await addToProject(p.id, ids);
      return m.projects.added(ids.length, p.name);
    });

  const menuFor = (p: Project): MenuItem[] => [
    { label: m.projects.open, action: () => go(`${PREFIX}/${encodeURIComponent(p.id)}`) },
    { label: m.projects.setActive, action: () => void makeActive(p), disabled: active === p.id },
    { label: m.projects.rename, action: () => rename(p) },
    { label: m.projects.refresh, action: () => void refresh(p), disabled: p.kind !== "user" },
    { label: m.projects.assets, action: () => dispatch({ type: "members", project: p }) },
    { label: m.projects.delete, danger: true, action: () => dispatch({ type: "deleting", project: p }) },
  ];

  const projects = list.data ?? [];
  const emptyLibrary = count.data === 0;
  return (
    <div className="projects-screen">
      <header className="projects-top">
        <h1>{m.projects.title}</h1>
        <div className="grow" />
        <button disabled={busy} onClick={createBlank}>{m.projects.newBlank}</button>
        <button disabled={busy} className="primary" onClick={() => void createFromFolder()}>{m.projects.fromFolder}</button>
      </header>
      {notice && (
        <div className={"projects-notice" + (notice.error ? " error" : "")} role={notice.error ? "alert" : "status"}>
          <span>{notice.text}</span>
          <button onClick={() => dispatch({ type: "notice", notice: null })} aria-label={m.canvas.close}>×</button>
        </div>
      )}
      {list.isError && <div className="projects-notice error" role="alert">{errorText(list.error)}</div>}
      {list.isLoading && <div className="empty-state">{m.projects.loading}</div>}
      {list.isSuccess && projects.length === 0 && (
        <div className="empty-state" data-empty>
          <h3>{m.projects.empty}</h3>
          <p>{m.projects.emptyHint}</p>
        </div>
      )}
      {list.isSuccess && projects.length === 0 && emptyLibrary && (
        <div className="sample-offer" data-sample-offer>
          <p>{m.projects.sampleOffer}</p>
          <button className="primary" disabled={busy} onClick={() => void createSample()}>{m.projects.sample}</button>
        </div>
      )}
      <div className="project-grid" role="list">
        {projects.map((p) => (
          <ProjectCard
            key={p.id}
            project={p}
            active={active === p.id}
            onOpen={() => go(`${PREFIX}/${encodeURIComponent(p.id)}`)}
            onMenu={(x, y) => dispatch({ type: "menu", menu: { x, y, items: menuFor(p) } })}
            onDropAssets={(ids) => void addAssets(p, ids)}
          />
        ))}
      </div>
      {menu && <ContextMenu x={menu.x} y={menu.y} items={menu.items} onClose={() => dispatch({ type: "menu", menu: null })} />}
      {naming && (
        <PromptDialog
          title={naming.title}
          label={m.projects.blankName}
          initial={naming.initial}
          onClose={() => setNaming(null)}
          onSubmit={(v) => {
            setNaming(null);
            naming.submit(v);
          }}
        />
      )}
      {deleting && (
        <DeleteProjectDialog
          project={deleting}
          onClose={() => dispatch({ type: "deleting", project: null })}
          onDone={(text) => {
            dispatch({ type: "deleted", text });
            again();
          }}
        />
      )}
      {members && (
        <MembersDialog
          project={members}
          onClose={() => dispatch({ type: "members", project: null })}
          onNotice={(text, error) => dispatch({ type: "notice", notice: { text, error } })}
        />
      )}
    </div>
  );
}

function readIds(e: React.DragEvent): string[] {
  try {
    const v = JSON.parse(e.dataTransfer.getData(DRAG_TYPE));
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];
  } catch {
    return [];
  }
}

function ProjectCard(props: { project: Project; active: boolean; onOpen(): void; onMenu(x: number, y: number): void; onDropAssets(ids: string[]): void }) {
  const p = props.project;
  const cover = useCover(p.id, p.asset_count > 0);
  const [over, setOver] = useState(false);
  const src = cover.data?.thumb_path ?? cover.data?.store_path;
  return (
    <div
      role="listitem"
      tabIndex={0}
      className={"project-card" + (over ? " drop" : "") + (props.active ? " active" : "")}
      data-project={p.id}
      onDoubleClick={props.onOpen}
      onKeyDown={(e) => {
        if (e.key === "Enter") props.onOpen();
        if (e.key === "ContextMenu" || (e.shiftKey && e.key === "F10")) {
          const r = e.currentTarget.getBoundingClientRect();
          props.onMenu(r.left + 16, r.top + 16);
        }
      }}
      onContextMenu={(e) => {
        e.preventDefault();
        props.onMenu(e.clientX, e.clientY);
      }}
      onDragOver={(e) => {
        if (!e.dataTransfer.types.includes(DRAG_TYPE)) return;
        e.preventDefault();
        e.dataTransfer.dropEffect = "copy";
        setOver(true);
      }}
      onDragLeave={() => setOver(false)}
      onDrop={(e) => {
        setOver(false);
        const ids = readIds(e);
        if (!ids.length) return;
        e.preventDefault();
        props.onDropAssets(ids);
      }}
    >
      <div className="cover" onClick={props.onOpen}>
        {src ? <img src={assetUrl(src)} alt="" draggable={false} /> : <span className="glyph" aria-hidden>◇</span>}
        {over && <span className="drop-hint">{m.projects.dropHint}</span>}
      </div>
      <div className="meta">
        <div className="name" title={p.name}>
          {p.name}
          {props.active && <span className="badge">{m.projects.active}</span>}
        </div>
        <div className="sub">
          <span data-asset-count>{m.projects.count(p.asset_count)}</span>
          <span>{m.projects.lastOpened(formatTime(p.last_opened_at))}</span>
        </div>
      </div>
      <button
        className="more"
        aria-label={m.projects.title}
        onClick={(e) => {
          const r = e.currentTarget.getBoundingClientRect();
          props.onMenu(r.left, r.bottom);
        }}
      >
        ⋯
      </button>
    </div>
  );
}

export function DeleteProjectDialog(props: { project: Project; onClose(): void; onDone(text: string): void }) {
  const p = props.project;
  const impact = useDeleteImpact(p.id);
  const [state, dispatch] = useReducer(reduceDelete, initialDelete);
  const { mode, typed, error } = state;
  const plan = planOf(state, impact.data);
  const confirm = async () => {
    if (!impact.data || !plan) return;
    dispatch({ type: "start" });
    try {
      await deleteProject(p.id, mode, impact.data);
      props.onDone(m.projects.del.done(p.name));
    } catch (e) {
      // The plan may have changed under the dialog: show the new one.
      dispatch({ type: "failed", error: errorText(e) });
      void impact.refetch();
    } finally {
      dispatch({ type: "settled" });
    }
  };
  const option = (value: DeleteMode, label: string, hint: string) => (
    <RadioOption name="project-delete-mode" value={value} chosen={mode} label={label} hint={hint} onChoose={(mode) => dispatch({ type: "mode", mode })} />
  );
  return (
    <Modal title={m.projects.del.title(p.name)} onClose={props.onClose} wide>
      {impact.isLoading && <p>{m.projects.del.loading}</p>}
      {impact.isError && <p className="error" role="alert">{errorText(impact.error)}</p>}
      {impact.data && plan && (
        <div className="delete-impact" data-delete-impact data-mode={mode}>
          <div className="options">
            {option("keep", m.projects.del.modeKeep, m.projects.del.modeKeepHint)}
            {option("delete_exclusive", m.projects.del.modeExclusive, m.projects.del.modeExclusiveHint)}
          </div>
          <ul className="impact-lines">
            <li>{m.projects.del.members(impact.data.project_asset_count)}</li>
            <li>{m.projects.del.canvas(impact.data.thread_count, impact.data.node_count)}</li>
            {mode === "keep" ? (
              <li className="kept" data-kept={plan.kept}>{m.projects.del.keepAll(plan.kept)}</li>
            ) : (
              <>
                <li className="kept" data-kept={plan.kept}>{m.projects.del.kept(plan.kept)}</li>
                {plan.keptUnsafe > 0 && <li className="kept">{m.projects.del.keptUnsafe(plan.keptUnsafe)}</li>}
                <li className="removed" data-removed={plan.removed}>{m.projects.del.removed(plan.removed, plan.removedFiles)}</li>
              </>
            )}
          </ul>
          {plan.blocked && (
            <p className="error" role="alert">{m.projects.del.running(impact.data.running_generation_count, impact.data.running_agent_count)}</p>
          )}
          {plan.needsName && !plan.blocked && (
            <label className="field">
              <span>{m.projects.del.typeName(p.name)}</span>
              <input value={typed} onChange={(e) => dispatch({ type: "typed", text: e.target.value })} data-confirm-name />
            </label>
          )}
        </div>
      )}
      {error && <p className="error" role="alert">{error}</p>}
      <div className="actions">
        <button onClick={props.onClose}>{m.common.cancel}</button>
        <button
          className="danger"
          data-confirm-delete
          disabled={!mayDelete(state, plan, p.name)}
          onClick={() => void confirm()}
        >
          {m.projects.del.confirm}
        </button>
      </div>
    </Modal>
  );
}

function MembersDialog(props: { project: Project; onClose(): void; onNotice(text: string, error?: boolean): void }) {
  const qc = useQueryClient();
  const members = useMembers(props.project.id);
  const [chosen, setChosen] = useState<Set<string>>(new Set());
  const remove = async () => {
    try {
      const n = await removeAssets(props.project.id, [...chosen]);
      props.onNotice(m.projects.removedAssets(n));
      setChosen(new Set());
    } catch (e) {
      props.onNotice(errorText(e), true);
    } finally {
      rereadProjects(qc);
    }
  };
  const list = members.data ?? [];
  return (
    <Modal title={`${props.project.name} · ${m.projects.assets}`} onClose={props.onClose} wide>
      {members.isLoading && <p>{m.projects.loading}</p>}
      {members.isSuccess && list.length === 0 && <p className="muted">{m.projects.noAssets}</p>}
      <div className="member-grid">
        {list.map((a) => {
          const src = a.thumb_path ?? a.store_path;
          const on = chosen.has(a.id);
          return (
            <button
              key={a.id}
              className={"member" + (on ? " chosen" : "")}
              aria-pressed={on}
              data-member={a.id}
              onClick={() => setChosen(toggled(chosen, a.id))}
            >
              {src && <img src={assetUrl(src)} alt="" />}
              <span>{a.name}</span>
            </button>
          );
        })}
      </div>
      <div className="actions">
        <button onClick={props.onClose}>{m.canvas.close}</button>
        <button className="danger" disabled={chosen.size === 0} onClick={() => void remove()}>{m.projects.removeFromProject}</button>
      </div>
    </Modal>
  );
}
