// The library beside a project's canvas: pictures are dragged onto the
// canvas, or placed in the middle of the view with Enter.
import { useState } from "react";
import { DRAG_TYPE, thumbOf } from "../library/Grid";
import { m } from "../messages";
import { usePanelAssets, usePanelFolders } from "./libraryData";

export function LibraryPanel(props: { projectId: string; onPlace(ids: string[]): void; onClose(): void }) {
  const [query, setQuery] = useState("");
  const [folder, setFolder] = useState<string | null>(null);
  const assets = usePanelAssets(props.projectId, folder, query);
  const folders = usePanelFolders();
  const list = assets.data ?? [];
  return (
    <aside className="canvas-library" aria-label={m.canvas.library.title} data-canvas-library>
      <div className="head">
        <h3>{m.canvas.library.title}</h3>
        <button className="icon" onClick={props.onClose} aria-label={m.canvas.close}>×</button>
      </div>
      <input type="search" placeholder={m.canvas.library.search} value={query} onChange={(e) => setQuery(e.target.value)} />
      <select value={folder ?? ""} onChange={(e) => setFolder(e.target.value || null)} aria-label={m.canvas.library.folder}>
        <option value="">{m.canvas.library.allFolders}</option>
        {(folders.data ?? []).map((f) => (
          <option key={f.id} value={f.id}>{f.name}</option>
        ))}
      </select>
      {assets.isError && <div role="alert">{(assets.error as Error).message}</div>}
      {assets.isSuccess && list.length === 0 && <div className="empty">{query ? m.canvas.library.nothingFound : m.canvas.library.empty}</div>}
      <div className="tiles" role="listbox" aria-label={m.canvas.library.title}>
        {list.map(({ asset: a, own }, i) => {
          const src = thumbOf(a);
          const first = own && (i === 0 || !list[i - 1].own);
          const rest = !own && (i === 0 || list[i - 1].own);
          return (
            <div key={a.id} className="group-start" data-first={first ? "own" : rest ? "rest" : undefined}>
              {first && <div className="section">{m.canvas.library.own}</div>}
              {rest && <div className="section">{m.canvas.library.rest}</div>}
              <div
                className={"tile" + (own ? " own" : "")}
                role="option"
                aria-selected={false}
                tabIndex={0}
                title={a.name}
                data-panel-asset={a.id}
                draggable
                onDragStart={(e) => {
                  e.dataTransfer.setData(DRAG_TYPE, JSON.stringify([a.id]));
                  e.dataTransfer.effectAllowed = "copy";
                }}
                onKeyDown={(e) => {
                  if (e.key !== "Enter") return;
                  e.preventDefault();
                  props.onPlace([a.id]);
                }}
                onDoubleClick={() => props.onPlace([a.id])}
              >
                {src ? <img src={src} alt={a.name} draggable={false} /> : <span>{a.name}</span>}
              </div>
            </div>
          );
        })}
      </div>
    </aside>
  );
}
