import { memo, useMemo, useState, type DragEvent, type MouseEvent } from "react";
import type { Folder } from "../bridge";
import { m } from "../messages";
import { folderTree, smartFolders, useCollections, useCount, useFolders, usePalette, useProjects, useTags, type FolderNode } from "./data";
import { DRAG_TYPE, rendered } from "./Grid";
import { sameView, type View } from "./view";
import type { RebuildProgress } from "./colors";

// Past this many tags the section offers a filter.
const TAG_FILTER_FROM = 12;

interface Props {
  view: View;
  onView(v: View): void;
  onDropAssets(target: { folderId: string } | { collectionId: string }, ids: string[]): void;
  onFolderMenu(f: Folder, e: MouseEvent): void;
  onNewFolder(parentId?: string): void;
  onNewCollection(): void;
  onNewSmart(): void;
  rebuild: RebuildProgress | null;
  rebuildError: string | null;
  onRebuild(): void;
}

function droppedIds(e: DragEvent): string[] | null {
  const raw = e.dataTransfer.getData(DRAG_TYPE);
  if (!raw) return null;
  try {
    const ids: unknown = JSON.parse(raw);
    return Array.isArray(ids) ? ids.filter((x): x is string => typeof x === "string") : null;
  } catch {
    return null;
  }
}

function DropTarget(props: { onIds(ids: string[]): void; className: string; children: React.ReactNode } & React.HTMLAttributes<HTMLDivElement>) {
  const { onIds, className, children, ...rest } = props;
  const [over, setOver] = useState(false);
  return (
    <div
      {...rest}
      className={className + (over ? " drop-over" : "")}
      onDragOver={(e) => {
        if (!e.dataTransfer.types.includes(DRAG_TYPE)) return;
        e.preventDefault();
        e.stopPropagation();
        e.dataTransfer.dropEffect = "move";
        setOver(true);
      }}
      onDragLeave={() => setOver(false)}
      onDrop={(e) => {
        setOver(false);
        const ids = droppedIds(e);
        if (!ids) return;
        e.preventDefault();
        e.stopPropagation();
        onIds(ids);
      }}
    >
      {children}
    </div>
  );
}

export const Sidebar = memo(function Sidebar(props: Props) {
  rendered("Sidebar");
  const count = useCount();
  const folders = useFolders();
  const collections = useCollections();
  const tags = useTags();
  const palette = usePalette();
  const projects = useProjects();
  const [collapsed, setCollapsed] = useState<ReadonlySet<string>>(new Set());
  const v = props.view;
  const active = (x: View) => (sameView(v, x) ? " active" : "");
  const selectedTags = v.kind === "tags" ? v.names : [];
  const [tagFilter, setTagFilter] = useState("");
  // A tag in the filter of the view stays listed whatever is typed.
  const shownTags = useMemo(() => {
    const all = tags.data ?? [];
    const word = tagFilter.trim().toLowerCase();
    return word ? all.filter((t) => t.name.toLowerCase().includes(word) || selectedTags.includes(t.name)) : all;
  }, [tags.data, tagFilter, selectedTags]);

  const renderFolder = (node: FolderNode, depth: number) => {
    const f = node.folder;
    const open = !collapsed.has(f.id);
    return (
      <div key={f.id}>
        <DropTarget
          className={"item" + active({ kind: "folder", id: f.id })}
          style={{ paddingLeft: 12 + depth * 14 }}
          data-folder={f.id}
          onIds={(ids) => props.onDropAssets({ folderId: f.id }, ids)}
          onClick={() => props.onView({ kind: "folder", id: f.id })}
          onContextMenu={(e) => {
            e.preventDefault();
            props.onFolderMenu(f, e);
          }}
        >
          <span
            className={"twisty" + (node.children.length ? "" : " none")}
            onClick={(e) => {
              e.stopPropagation();
              const next = new Set(collapsed);
              if (open) next.add(f.id);
              else next.delete(f.id);
              setCollapsed(next);
            }}
          >
            {node.children.length ? (open ? "▾" : "▸") : ""}
          </span>
          <span className="label">{f.name || "—"}</span>
        </DropTarget>
        {open && node.children.map((c) => renderFolder(c, depth + 1))}
      </div>
    );
  };

  return (
    <nav className="sidebar" aria-label={m.sidebar.library}>
      <div className={"item top" + active({ kind: "all" })} data-view="all" onClick={() => props.onView({ kind: "all" })}>
        <span className="label">{m.sidebar.all}</span>
        <span className="count" data-count="all">{count.data?.toLocaleString("zh-CN") ?? ""}</span>
      </div>
      <div className={"item top" + (v.kind === "groups" || v.kind === "group" ? " active" : "")} data-view="groups" onClick={() => props.onView({ kind: "groups" })}>
        <span className="label">{m.groups.view}</span>
      </div>
      <div className={"item top" + active({ kind: "annotated" })} data-view="annotated" onClick={() => props.onView({ kind: "annotated" })}>
        <span className="label">{m.annotate.view}</span>
      </div>

      <Section title={m.sidebar.folders} onAdd={() => props.onNewFolder()} addLabel={m.sidebar.newFolder}>
        {folderTree(folders.data ?? []).map((n) => renderFolder(n, 0))}
      </Section>

      <Section title={m.sidebar.collections} onAdd={props.onNewCollection} addLabel={m.sidebar.newCollection}>
        {(collections.data ?? []).map((c) => (
          <DropTarget
            key={c.id}
            className={"item" + active({ kind: "collection", id: c.id })}
            data-collection={c.id}
            onIds={(ids) => props.onDropAssets({ collectionId: c.id }, ids)}
            onClick={() => props.onView({ kind: "collection", id: c.id })}
            onContextMenu={(e) => {
              e.preventDefault();
              props.onFolderMenu(c, e);
            }}
          >
            <span className="label">{c.name || "—"}</span>
          </DropTarget>
        ))}
      </Section>

      <Section title={m.sidebar.smart} onAdd={props.onNewSmart} addLabel={m.sidebar.newSmart}>
        {smartFolders(folders.data ?? []).map((s) => (
          <div
            key={s.id}
            className={"item" + active({ kind: "smart", id: s.id })}
            data-smart={s.id}
            title={s.smart_query ?? ""}
            onClick={() => props.onView({ kind: "smart", id: s.id })}
            onContextMenu={(e) => {
              e.preventDefault();
              props.onFolderMenu(s, e);
            }}
          >
            <span className="label">{s.name || "—"}</span>
          </div>
        ))}
      </Section>

      <Section title={m.sidebar.tags}>
        {(tags.data ?? []).length === 0 && <div className="hint">{m.sidebar.noTags}</div>}
        {(tags.data ?? []).length > TAG_FILTER_FROM && (
          <input className="tag-filter" type="search" placeholder={m.sidebar.filterTags} aria-label={m.sidebar.filterTags} value={tagFilter} onChange={(e) => setTagFilter(e.target.value)} />
        )}
        {/* Its own scroll: many tags would bury the sections below. */}
        <div className="tag-list" data-tag-list>
          {shownTags.map((t) => {
            const on = selectedTags.includes(t.name);
            return (
              <div
                key={t.id}
                className={"item tag" + (on ? " active" : "")}
                data-tag={t.name}
                onClick={(e) => {
                  // Ctrl adds or removes a tag from the filter; a plain click filters by it alone.
                  const names = e.ctrlKey || e.metaKey ? (on ? selectedTags.filter((n) => n !== t.name) : [...selectedTags, t.name]) : on && selectedTags.length === 1 ? [] : [t.name];
                  props.onView(names.length ? { kind: "tags", names } : { kind: "all" });
                }}
              >
                <span className="label"># {t.name}</span>
                <span className="count" data-count={`tag:${t.name}`}>{t.count}</span>
              </div>
            );
          })}
          {tagFilter.trim() !== "" && shownTags.length === 0 && <div className="hint">{m.sidebar.noTagMatch}</div>}
        </div>
      </Section>

      <Section title={m.canvasOnly.section}>
        {(projects.data ?? []).length === 0 && <div className="hint">{m.canvasOnly.noProjects}</div>}
        {(projects.data ?? []).map((p) => (
          <div
            key={p.id}
            className={"item" + active({ kind: "canvas", projectId: p.id })}
            data-canvas-view={p.id}
            title={m.canvasOnly.viewHint}
            onClick={() => props.onView({ kind: "canvas", projectId: p.id })}
          >
            <span className="label">{p.name || "—"}</span>
          </div>
        ))}
      </Section>

      <Section title={m.external.section}>
        <div
          className={"item" + (v.kind === "external" ? " active" : "")}
          data-view="external"
          onClick={() => props.onView({ kind: "external", path: v.kind === "external" ? v.path : null })}
        >
          <span className="label">{m.external.browse}</span>
        </div>
        <div
          className={"item" + (v.kind === "references" ? " active" : "")}
          data-view="references"
          onClick={() => props.onView({ kind: "references", projectId: v.kind === "references" ? v.projectId : null })}
        >
          <span className="label">{m.references.view}</span>
        </div>
      </Section>

      <Section title={m.sidebar.colors}>
        {(palette.data ?? []).length === 0 && <div className="hint">{m.sidebar.noColors}</div>}
        <ColorRebuild progress={props.rebuild} error={props.rebuildError} onStart={props.onRebuild} />
        <div className="swatches">
          {(palette.data ?? []).map((p) => (
            <button
              key={p.key}
              className={"swatch" + active({ kind: "color", key: p.key })}
              style={{ background: p.hex }}
              title={`${m.colors[p.key] ?? p.key} · ${p.count}`}
              aria-label={m.colors[p.key] ?? p.key}
              data-color={p.key}
              onClick={() => props.onView(v.kind === "color" && v.key === p.key ? { kind: "all" } : { kind: "color", key: p.key })}
            />
          ))}
        </div>
      </Section>
    </nav>
  );
});

function Section(props: { title: string; children: React.ReactNode; onAdd?: () => void; addLabel?: string }) {
  return (
    <section>
      <header>
        <span>{props.title}</span>
        {props.onAdd && (
          <button className="icon" title={props.addLabel} aria-label={props.addLabel} onClick={props.onAdd}>
            +
          </button>
        )}
      </header>
      {props.children}
    </section>
  );
}

function ColorRebuild(props: { progress: RebuildProgress | null; error: string | null; onStart(): void }) {
  const p = props.progress;
  const running = !!p && !p.ended;
  return (
    <div className="color-rebuild" data-color-rebuild={p ? (p.ended ? "ended" : "running") : "idle"}>
      <button className="link" data-action="rebuild-colors" disabled={running} title={m.colorRebuild.hint} onClick={props.onStart}>
        {m.colorRebuild.start}
      </button>
      {running && (
        <>
          <progress max={p.total || 1} value={p.total ? p.done : 0} />
          <small data-rebuild-progress={`${p.done}/${p.total}`}>{m.colorRebuild.running(p.done, p.total)}</small>
        </>
      )}
      {p?.ended && <small data-rebuild-progress={`${p.done}/${p.total}`}>{m.colorRebuild.ended(p.total)}</small>}
      {props.error && <small className="error">{props.error}</small>}
    </div>
  );
}
