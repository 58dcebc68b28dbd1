// Files outside the library: a browser of the local disk, a page of a folder
// at a time, from which images are registered as external references: assets
// that refer to the file in place (nothing is copied) for projects and
// canvases to use; the library's grid does not list them.
import { useReducer } from "react";
import { assetUrl, openDialog } from "../bridge";
import { m } from "../messages";
import "./external.css";
import { AddToProject } from "./References";
import { indexFiles, useFolderPages, usePreview } from "./outside";
import { initialChoice, mayIndex, reduceChoice } from "./outsideChoice";


interface Props {
  path: string | null; // null: the home folder
  onPath(path: string | null): void;
  onIndexed(): void;
  // A project's list of references.
  onReferences(projectId: string): void;
}

export function External(props: Props) {
  const [state, dispatch] = useReducer(reduceChoice, initialChoice);
  const { chosen, outcome } = state;
  const pages = useFolderPages(props.path);
  const first = pages.data?.pages[0];
  const entries = pages.data?.pages.flatMap((p) => p.entries) ?? [];
  const go = (path: string | null) => {
    dispatch({ type: "left" });
    props.onPath(path);
  };
  const toggle = (path: string) => dispatch({ type: "toggle", path });
  const choose = async () => {
    try {
      const [dir] = await openDialog({ title: m.external.chooseFolder, directory: true });
      if (dir) go(dir);
    } catch (e) {
      dispatch({ type: "failed", name: m.external.chooseFolder, error: e instanceof Error ? e.message : String(e) });
    }
  };
  const index = async () => {
    dispatch({ type: "start" });
    const outcome = await indexFiles(chosen);
    dispatch({ type: "done", outcome });
    if (outcome.ids.length > 0) props.onIndexed();
  };
  return (
    <div className="external" data-external={first?.path ?? ""}>
      <header className="external-bar">
        <button onClick={() => go(first?.parent ?? null)} disabled={!first?.parent} data-action="up">
          {m.external.up}
        </button>
        <button onClick={() => go(null)}>{m.external.home}</button>
        <button onClick={() => void choose()} data-action="choose">{m.external.chooseFolder}</button>
        {/* Cut at its start when long, read left to right all the same (a
            leading "/" would move to the end otherwise); the whole path is
            its tooltip and can be selected. */}
        <span className="external-path" title={first?.path ?? props.path ?? undefined}>
          <bdi dir="ltr">{first?.path ?? props.path ?? ""}</bdi>
        </span>
        {first && <span className="count">{m.external.total(first.total)}</span>}
        <button className="primary" disabled={!mayIndex(state)} onClick={() => void index()} data-action="index">
          {m.external.index(chosen.size)}
        </button>
      </header>
      <p className="hint">{m.external.hint}</p>
      {outcome && (
        <div className={"banner" + (outcome.failures.length ? " error" : "")} data-outcome={outcome.ids.join(",")}>
          {m.external.added(outcome.ids.length)}
          {outcome.ids.length > 0 && <AddToProject assetIds={outcome.ids} onOpen={props.onReferences} />}
          {outcome.failures.length > 0 && (
            <ul>{outcome.failures.map((f, i) => <li key={i}><strong>{f.name}</strong>：{f.error}</li>)}</ul>
          )}
        </div>
      )}
      {pages.error && <div className="banner error">{pages.error.message}</div>}
      {pages.isPending && <div className="empty-state">{m.grid.loading}</div>}
      {first && entries.length === 0 && <div className="empty-state" data-external-empty>{m.external.empty}</div>}
      <div className="external-grid">
        {entries.map((e) =>
          e.directory ? (
            <button key={e.path} className="external-entry folder" data-entry={e.name} onClick={() => go(e.path)}>
              <span className="external-icon" aria-hidden>
                <span className="external-folder" />
              </span>
              <span className="name">{e.name}</span>
            </button>
          ) : (
            <button
              key={e.path}
              className={"external-entry" + (chosen.has(e.path) ? " selected" : "")}
              data-entry={e.name}
              aria-pressed={chosen.has(e.path)}
              onClick={() => toggle(e.path)}
            >
              <Preview path={e.path} />
              <span className="name">{e.name}</span>
            </button>
          ),
        )}
      </div>
      {pages.hasNextPage && (
        <button className="external-more" disabled={pages.isFetchingNextPage} onClick={() => void pages.fetchNextPage()}>
          {m.external.more(first!.total - entries.length)}
        </button>
      )}
    </div>
  );
}

function Preview({ path }: { path: string }) {
  const preview = usePreview(path);
  if (preview.data) return <img src={assetUrl(preview.data)} alt="" loading="lazy" />;
  return <span className="external-icon" title={preview.error?.message}>{preview.error ? "⚠" : ""}</span>;
}
