// The library screen: sidebar, top bar with search, grid, inspector.
import { captureSourceImage, mayCarrySourceImage, sourceImageOf } from "../browse/drop";
import { useCallback, useEffect, useMemo, useReducer, useRef, useState, type KeyboardEvent, type MouseEvent } from "react";
import { BridgeError, openDialog, type AssetRecord, type Folder } from "../bridge";
import { composeInProject } from "../generation/link";
import { placeOnCanvas } from "../canvas/place";
import { m } from "../messages";
import { useExampleMenu } from "../settings/exampleMenu";
import { showAssetOnCanvas } from "../canvas/lookup";
import { ContextMenu, type MenuItem } from "../ui/ContextMenu";
import { Modal, PromptDialog } from "../ui/Modal";
import { pageStorage, readState, writeState, LIMITS, type WindowState } from "../ui/persist";
import { useNotice } from "../ui/notice";
import { useLatest } from "../ui/useLatest";
import {
  addToCollection,
  addToProject,
  createCollection,
  createFolder,
  createSmartFolder,
  deleteFolder,
  deleteTelling,
  moveAssets,
  openWithSystem,
  removeFromCollection,
  renameFolder,
  revealAsset,
  revealPath,
  useCollections,
  useFolders,
  useLibraryChanges,
  useProjects,
  useReread,
  type DeleteMode,
} from "./data";
import { DeleteDialog, MoveDialog, SmartFolderDialog } from "./dialogs";
import { Grid, isVideo, rendered, type GridHandle } from "./Grid";
import * as G from "./grid";
import { PagedList, PrefixList } from "./lists";
import { importDroppedFiles, importFolder, importPaths, MEDIA_EXTENSIONS, pathsFromUriList, type ImportProgress } from "./importer";
import { Inspector } from "./Inspector";
import { External } from "./External";
import { Groups } from "./Groups";
import { References } from "./References";
import { useColorRebuild } from "./colors";
import { Preview } from "./Preview";
import { searchFindsAnything } from "./query";
import * as S from "./selection";
import { Sidebar } from "./Sidebar";
import { TopBar } from "./TopBar";
import { useList } from "./useList";
import { useInspected } from "./inspected";
import { decodePlace, encodePlace, type Place, type View } from "./view";
import { mayToggle, setLibraryVisibility } from "./canvasOnly";
import { AnnotationHost } from "../annotate/Editor";
import { openAnnotation } from "../annotate/data";

type Dialog =
  | { kind: "prompt"; title: string; label: string; initial?: string; submit(v: string): Promise<unknown> }
  | { kind: "smart" }
  | { kind: "delete"; ids: string[] }
  | { kind: "move"; ids: string[] }
  | { kind: "confirm"; title: string; text: string; run(): void };

const NONE: AssetRecord[] = [];

function errorText(e: unknown): string {
  return e instanceof BridgeError || e instanceof Error ? e.message : String(e);
}

export function Library() {
  rendered("Library");
  const reread = useReread();
  const [win, setWin] = useState<WindowState>(() => readState(pageStorage()));
  const [place, setPlaceState] = useState<Place>(() => decodePlace(location.hash.startsWith("#/library") ? location.hash : win.lastPlace));
  const [generation, bump] = useReducer((n: number) => n + 1, 0);
  const { list, loading, error } = useList(place, win.sort, generation);
  const [sel, setSel] = useState<S.Selection>(S.EMPTY);
  const [menu, setMenu] = useState<{ x: number; y: number; items: MenuItem[] } | null>(null);
  const [dialog, setDialog] = useState<Dialog | null>(null);
  const [previewIndex, setPreviewIndex] = useState<number | null>(null);
  const [progress, setProgress] = useState<ImportProgress | null>(null);
  // Notices go with the place they were given in.
  const [notice, setNotice] = useNotice<string>(encodePlace(place));
  // What a delete did, and where its files can be got back from.
  const [deleted, setDeleted] = useNotice<{ text: string; path?: string }>(encodePlace(place));
  const [dropping, setDropping] = useState(false);
  // Moves when a listing's page arrives: what is selected may only now be known.
  const [drawn, redraw] = useReducer((n: number) => n + 1, 0);
  const grid = useRef<GridHandle | null>(null);
  const gridHandle = useCallback((h: GridHandle | null) => (grid.current = h), []);
  const folders = useFolders();
  const collections = useCollections();
  const projects = useProjects();

  useEffect(() => writeState(pageStorage(), win), [win]);

  // The place lives in the address; going back and forth follows it.
  const setPlace = useCallback((p: Place, replace = false) => {
    const hash = encodePlace(p);
    if (location.hash !== hash) history[replace ? "replaceState" : "pushState"](null, "", hash);
    setPlaceState(p);
    setWin((w) => ({ ...w, lastPlace: hash }));
  }, []);
  useEffect(() => {
    // Unless the address has left for another screen since the first render.
    const elsewhere = location.hash.startsWith("#/") && !location.hash.startsWith("#/library");
    if (!elsewhere && location.hash !== encodePlace(place)) history.replaceState(null, "", encodePlace(place));
    const onPop = () => {
      const p = decodePlace(location.hash);
      setPlaceState(p);
    };
    window.addEventListener("popstate", onPop);
    return () => window.removeEventListener("popstate", onPop);
  }, []);

  // Search as you type: every key lists at once (the first hits only, and
  // an answer for an earlier key is dropped when it comes).
  const search = (text: string) => {
    if (text !== place.search) setPlace({ ...place, search: text }, true);
  };

  // The library changed somewhere: the grid lists again.
  useLibraryChanges(bump);

  useEffect(() => list?.subscribe(redraw), [list]);

  // A colour view lists again once the buckets are rebuilt.
  const rebuild = useColorRebuild(bump);
  const onRebuild = useLatest(() => void rebuild.start());

  // A new listing keeps what is still selected.
  useEffect(() => {
    if (!list) return;
    setSel((s) => {
      if (s.ids.size === 0) return S.EMPTY;
      // A paged listing knows only the pages it fetched (a search only its
      // first hits): it cannot tell an asset that left from one not fetched
      // yet, so a refresh of it (any change in the library) keeps the
      // selection.
      if (list instanceof PagedList || (list instanceof PrefixList && !list.complete)) return s;
      return S.reconcile(s, (id) => list.indexOf(id) >= 0, undefined, (id) => list.indexOf(id));
    });
    setPreviewIndex(null);
  }, [list]);

  const idAt = useCallback((i: number) => list?.at(i)?.id, [list]);
  // While a refreshed listing is still on its way, a selected asset stays
  // as last read: the inspector keeps its fields, and the one being typed in
  // keeps the focus.
  const lastRead = useRef(new Map<string, AssetRecord>());
  // A Shift range by the listing's ids; pages not fetched are asked for
  // their ids, and the answer is dropped if the selection moved meanwhile.
  const selectRange = (from: S.Selection, index: number, ctrl: boolean) => {
    if (!list) return;
    const anchor = from.anchor >= 0 ? from.anchor : index;
    const ids = list.idsOf(Math.min(anchor, index), Math.max(anchor, index));
    if (Array.isArray(ids)) setSel(S.rangeTo(from, ids, index, ctrl));
    else
      void ids.then(
        (got) => setSel((now) => (now === from ? S.rangeTo(from, got, index, ctrl) : now)),
        () => {},
      );
  };
  const inspected = useInspected(sel);
  const shownSel = inspected.shown;
  const selectedAssets: AssetRecord[] = useMemo(() => {
    if (!list || shownSel.ids.size === 0) return NONE;
    const out: AssetRecord[] = [];
    const read = new Map<string, AssetRecord>();
    for (const id of shownSel.ids) {
      const i = list.indexOf(id);
      const a = (i >= 0 ? list.at(i) : undefined) ?? lastRead.current.get(id);
      if (a) {
        out.push(a);
        read.set(id, a);
      }
    }
    lastRead.current = read;
    return out;
  }, [shownSel, list, generation, drawn]);

  const refresh = () => {
    bump();
    void reread.assets();
  };
  const fail = (e: unknown) => setNotice(errorText(e));
  const exampleMenu = useExampleMenu(setNotice);

  const runImport = async (work: (p: (x: ImportProgress) => void) => Promise<ImportProgress>) => {
    await work(setProgress);
    refresh();
  };

  const importByDialog = async (directory: boolean) => {
    try {
      const paths = await openDialog(
        directory
          ? { title: m.importing.chooseFolder, directory: true }
          : { title: m.importing.chooseFiles, multiple: true, filters: [{ name: m.importing.filterName, extensions: MEDIA_EXTENSIONS }] },
      );
      if (paths.length === 0) return;
      if (directory) for (const p of paths) await runImport((cb) => importFolder(p, cb));
      else await runImport((cb) => importPaths(paths, cb));
    } catch (e) {
      fail(e);
    }
  };

  const onDrop = async (e: React.DragEvent) => {
    setDropping(false);
    if (e.dataTransfer.types.includes("application/x-lumenarch-assets")) return;
    e.preventDefault();
    const image = sourceImageOf(e.dataTransfer);
    if (image) return void captureSourceImage(image).then(refresh, fail);
    const uris = pathsFromUriList(e.dataTransfer.getData("text/uri-list"));
    if (uris.length > 0) {
      // A folder among the paths is imported as a folder.
      const files: string[] = [];
      for (const p of uris) {
        if (/\.[A-Za-z0-9]{2,5}$/u.test(p)) files.push(p);
        else await runImport((cb) => importFolder(p, cb));
      }
      if (files.length) await runImport((cb) => importPaths(files, cb));
      return;
    }
    const files = [...e.dataTransfer.files].map((f) => ({ name: f.name, type: f.type, read: () => f.arrayBuffer() }));
    if (files.length) await runImport((cb) => importDroppedFiles(files, cb));
  };

  const moveTo = (ids: string[], folderId: string) => moveAssets(ids, folderId).then(refresh, fail);
  // What was added or removed up to a refusal stays so: the views are read again either way.
  const addTo = (ids: string[], collectionId: string) => addToCollection(ids, collectionId).catch(fail).then(refresh);
  const removeFrom = (ids: string[], collectionId: string) => removeFromCollection(ids, collectionId).catch(fail).then(refresh);

  const confirmDelete = async (ids: string[], mode: DeleteMode) => {
    setDialog(null);
    const told = await deleteTelling(ids, mode);
    if (told.problems) setNotice(told.problems);
    if (told.done) setDeleted(told.done);
    setSel(S.EMPTY);
    refresh();
  };

  const view = (v: View) => {
    setSel(S.EMPTY);
    setPlace({ view: v, search: "" });
  };

  const tileMenu = (index: number, e: MouseEvent) => {
    if (!list) return;
    const s = S.contextClick(sel, idAt, index);
    setSel(s);
    const ids = [...s.ids];
    const a = list.at(index);
    const ordinary = (folders.data ?? []).filter((f) => (f.kind ?? "folder") === "folder" && f.id !== "root");
    const items: MenuItem[] = [
      { label: m.menu.preview, action: () => setPreviewIndex(index) },
      { label: m.menu.moveTo, items: ordinary.length ? ordinary.map((f) => ({ label: f.name || "—", action: () => void moveTo(ids, f.id) })) : [{ label: m.menu.none, disabled: true }] },
      {
        label: m.menu.addToCollection,
        items: (collections.data ?? []).length ? (collections.data ?? []).map((c) => ({ label: c.name || "—", action: () => void addTo(ids, c.id) })) : [{ label: m.menu.none, disabled: true }],
      },
    ];
    items.push({
      label: m.menu.addToProject,
      items: (projects.data ?? []).length
        ? (projects.data ?? []).map((p) => ({ label: p.name || "—", action: () => void addToProject(p.id, ids).then(refresh, fail) }))
        : [{ label: m.menu.none, disabled: true }],
    });
    items.push({
      label: m.menu.addToCanvas,
      items: (projects.data ?? []).length
        ? (projects.data ?? []).map((p) => ({
            label: p.name || "—",
            action: () => void placeOnCanvas(p.id, ids).then((made) => (refresh(), setNotice(m.menu.placedOnCanvas(made.length, p.name || "—"))), fail),
          }))
        : [{ label: m.menu.none, disabled: true }],
    });
    items.push(exampleMenu(ids));
    items.push({
      label: m.generation.generateIn,
      items: (projects.data ?? []).length
        ? (projects.data ?? []).map((p) => ({ label: p.name || "—", action: () => composeInProject(p.id, ids) }))
        : [{ label: m.menu.none, disabled: true }],
    });
    items.push({ label: m.agents.handOff, action: () => (location.hash = `#/agents?refs=${ids.map(encodeURIComponent).join(",")}`) });
    if (place.view.kind === "collection" && !place.search) {
      const cid = place.view.id;
      items.push({ label: m.menu.removeFromCollection, action: () => void removeFrom(ids, cid) });
    }
    if (a && ids.length === 1) items.push({ label: m.canvas.showOnCanvas, action: () => void showAssetOnCanvas(a.id, m.canvas.notPlaced).then((t) => t && setNotice(t), fail) });
    if (place.view.kind === "canvas" && !place.search) {
      const pid = place.view.projectId;
      const chosen = ids.flatMap((id) => list.at(list.indexOf(id)) ?? []).filter(mayToggle);
      const hidden = chosen.filter((x) => x.library_hidden);
      const shown = chosen.filter((x) => !x.library_hidden);
      const toggle = (assets: AssetRecord[], visible: boolean) =>
        void setLibraryVisibility(pid, assets, visible).then((failures) => {
          if (failures.length) setNotice(failures.map((f) => `${f.name}：${f.error}`).join("\n"));
          refresh();
        });
      if (hidden.length) items.push({ label: m.canvasOnly.show(hidden.length), action: () => toggle(hidden, true) });
      if (shown.length) items.push({ label: m.canvasOnly.hide(shown.length), action: () => toggle(shown, false) });
    }
    if (a?.store_path && ids.length === 1) {
      const path = a.store_path;
      items.push(
        { label: m.menu.copyPath, action: () => void navigator.clipboard?.writeText(path).catch(fail) },
        { label: m.menu.reveal, action: () => void revealAsset(a.id).catch(fail) },
        { label: m.menu.open, action: () => void openWithSystem(path).catch(fail) },
      );
      if (!isVideo(a)) items.push({ label: m.annotate.open, action: () => openAnnotation(a) });
    }
    items.push({ label: m.menu.delete, danger: true, action: () => setDialog({ kind: "delete", ids }) });
    setMenu({ x: e.clientX, y: e.clientY, items });
  };

  const folderMenu = (f: Folder, e: MouseEvent) => {
    const collection = f.kind === "collection";
    const items: MenuItem[] = [];
    if ((f.kind ?? "folder") === "folder") items.push({ label: m.sidebar.newSubfolder, action: () => newFolder(f.id) });
    items.push({
      label: m.sidebar.rename,
      action: () =>
        setDialog({ kind: "prompt", title: m.sidebar.rename, label: m.sidebar.folderName, initial: f.name, submit: (name) => renameFolder(f.id, name) }),
    });
    items.push({
      label: m.sidebar.delete,
      danger: true,
      action: () =>
        setDialog({
          kind: "confirm",
          title: m.sidebar.delete,
          text: collection ? m.sidebar.confirmDeleteCollection(f.name) : m.sidebar.confirmDeleteFolder(f.name),
          run: () =>
            void deleteFolder(f.id).then(() => {
              if ("id" in place.view && place.view.id === f.id) view({ kind: "all" });
              refresh();
            }, fail),
        }),
    });
    setMenu({ x: e.clientX, y: e.clientY, items });
  };

  const newFolder = (parentId?: string) =>
    setDialog({ kind: "prompt", title: m.sidebar.newFolder, label: m.sidebar.folderName, submit: (name) => createFolder(name, parentId) });

  const onKey = async (e: KeyboardEvent, g: G.GridGeometry, viewport: number) => {
    if (!list) return;
    const moves: Record<string, G.Move> = { ArrowLeft: "left", ArrowRight: "right", ArrowUp: "up", ArrowDown: "down", PageUp: "pageUp", PageDown: "pageDown", Home: "home", End: "end" };
    const move = moves[e.key];
    if (move) {
      e.preventDefault();
      const to = G.moveIndex(g, viewport, list.length, sel.focus, move);
      if (to < 0) return;
      inspected.stepped(e);
      if (e.shiftKey) selectRange(sel, to, false);
      else setSel(S.moveTo(sel, idAt, to, false));
      grid.current?.reveal(to);
      return;
    }
    if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "a") {
      e.preventDefault();
      const ids = await list.allIds();
      setSel(S.selectAll(ids, sel.focus));
      return;
    }
    if (e.key === " " || e.key === "Enter") {
      e.preventDefault();
      if (sel.focus >= 0) setPreviewIndex(sel.focus);
      return;
    }
    if (e.key === "Delete" || e.key === "Backspace") {
      e.preventDefault();
      if (sel.ids.size) setDialog({ kind: "delete", ids: [...sel.ids] });
      return;
    }
    if (e.key === "Escape") setSel(S.EMPTY);
  };

  const resize = (which: "sidebarWidth" | "inspectorWidth") => (e: React.PointerEvent) => {
    const start = e.clientX;
    const initial = win[which];
    const sign = which === "sidebarWidth" ? 1 : -1;
    const onMove = (ev: PointerEvent) => {
      const [lo, hi] = LIMITS[which];
      setWin((w) => ({ ...w, [which]: Math.min(hi, Math.max(lo, initial + sign * (ev.clientX - start))) }));
    };
    const onUp = () => {
      window.removeEventListener("pointermove", onMove);
      window.removeEventListener("pointerup", onUp);
    };
    window.addEventListener("pointermove", onMove);
    window.addEventListener("pointerup", onUp);
  };

  // The sidebar and the inspector render again for their own props only,
  // not for every key typed in the search or every page of the grid.
  const onView = useLatest(view);
  const onDropAssets = useLatest((t: { folderId: string } | { collectionId: string }, ids: string[]) =>
    void ("folderId" in t ? moveTo(ids, t.folderId) : addTo(ids, t.collectionId)),
  );
  const onFolderMenu = useLatest(folderMenu);
  const onNewFolder = useLatest(newFolder);
  const onNewCollection = useLatest(() =>
    setDialog({ kind: "prompt", title: m.sidebar.newCollection, label: m.sidebar.collectionName, submit: (name) => createCollection(name) }),
  );
  const onNewSmart = useLatest(() => setDialog({ kind: "smart" }));
  const onMoveDialog = useLatest((ids: string[]) => setDialog({ kind: "move", ids }));
  const onDeleteDialog = useLatest((ids: string[]) => setDialog({ kind: "delete", ids }));
  const onSearch = useLatest(search);
  const onSort = useLatest((sort: WindowState["sort"]) => setWin((w) => ({ ...w, sort })));
  const onTileSize = useLatest((tileSize: number) => setWin((w) => ({ ...w, tileSize })));
  const onImport = useLatest((directory: boolean) => void importByDialog(directory));
  const onPick = useLatest((a: AssetRecord) => {
    const i = list?.indexOf(a.id) ?? -1;
    if (i < 0) return false;
    setSel(S.click(S.EMPTY, idAt, i));
    grid.current?.reveal(i);
    return true;
  });

  const count = list?.length ?? 0;
  const countText = list instanceof PrefixList && !list.complete ? m.top.countAtLeast(count) : m.top.count(count);
  const inspectorOpen = win.inspectorOpen;
  const setInspectorOpen = (open: boolean) => setWin((w) => ({ ...w, inspectorOpen: open }));
  const previewAsset = previewIndex != null ? list?.at(previewIndex) : undefined;
  const searching = place.search.trim().length > 0;
  const outside = !searching && place.view.kind === "external" ? place.view : null;
  const refsShown = !searching && place.view.kind === "references" ? place.view : null;
  // Views that list something else than assets.
  const groupsShown = !searching && place.view.kind === "groups";
  const notAssets = groupsShown || !!refsShown;

  let empty: { title: string; hint: string } | null = null;
  if (list && count === 0 && !loading && !outside && !notAssets) {
    if (searching) empty = searchFindsAnything(place.search) ? { title: m.grid.noResults(place.search), hint: m.grid.noResultsHint } : { title: m.grid.onlyExcluded, hint: m.grid.noResultsHint };
    else if (place.view.kind === "all") empty = { title: m.grid.emptyLibrary, hint: m.grid.emptyLibraryHint };
    else empty = { title: m.grid.emptyView, hint: m.grid.emptyViewHint };
  }

  return (
    <div
      className="frame"
      style={{ gridTemplateColumns: `${win.sidebarWidth}px 4px 1fr ` + (inspectorOpen ? `4px ${win.inspectorWidth}px` : "auto") }}
    >
      <Sidebar
        view={place.view}
        onView={onView}
        onDropAssets={onDropAssets}
        onFolderMenu={onFolderMenu}
        onNewFolder={onNewFolder}
        onNewCollection={onNewCollection}
        onNewSmart={onNewSmart}
        rebuild={rebuild.progress}
        rebuildError={rebuild.error}
        onRebuild={onRebuild}
      />
      <div className="splitter" onPointerDown={resize("sidebarWidth")} />
      <main
        className={"content" + (dropping ? " dropping" : "")}
        onDragOver={(e) => {
          if (e.dataTransfer.types.includes("Files") || e.dataTransfer.types.includes("text/uri-list") || mayCarrySourceImage(e.dataTransfer)) {
            e.preventDefault();
            setDropping(true);
          }
        }}
        onDragLeave={(e) => e.currentTarget === e.target && setDropping(false)}
        onDrop={(e) => void onDrop(e)}
      >
        <TopBar
          search={place.search}
          onSearch={onSearch}
          selected={sel.ids.size}
          countText={countText}
          sort={win.sort}
          onSort={onSort}
          tileSize={win.tileSize}
          onTileSize={onTileSize}
          onImport={onImport}
        />
        {error && <div className="banner error">{error}</div>}
        {list && count > 0 && (
          <Grid
            list={list}
            resetKey={encodePlace(place) + win.sort}
            tileSize={win.tileSize}
            stepping={inspected.held}
            selected={sel.ids}
            focus={sel.focus}
            handle={gridHandle}
            onTileClick={(i, e) =>
              e.shiftKey && sel.anchor >= 0 ? selectRange(sel, i, e.ctrlKey || e.metaKey) : setSel(S.click(sel, idAt, i, { ctrl: e.ctrlKey || e.metaKey }))
            }
            onTileDoubleClick={(i) => setPreviewIndex(i)}
            onTileContextMenu={tileMenu}
            onBackgroundClick={() => setSel(S.EMPTY)}
            onKeyDown={(e, g, vp) => void onKey(e, g, vp)}
            onDragIds={(i) => {
              const id = idAt(i);
              return id && sel.ids.has(id) ? [...sel.ids] : id ? [id] : [];
            }}
          />
        )}
        {outside && (
          <External
            path={outside.path}
            onPath={(path) => setPlace({ view: { kind: "external", path }, search: "" })}
            onIndexed={refresh}
            onReferences={(projectId) => setPlace({ view: { kind: "references", projectId }, search: "" })}
          />
        )}
        {groupsShown && <Groups onOpen={(assetId) => view({ kind: "group", assetId })} />}
        {refsShown && <References projectId={refsShown.projectId} onProject={(projectId) => setPlace({ view: { kind: "references", projectId }, search: "" })} />}
        {!list && loading && !outside && !notAssets && <div className="empty-state">{m.grid.loading}</div>}
        {empty && (
          <div className="empty-state" data-empty>
            <h3>{empty.title}</h3>
            <p>{empty.hint}</p>
          </div>
        )}
        {dropping && <div className="drop-veil">{m.grid.dropHere}</div>}
        {progress && (
          // Docked under the grid, which ends above it: it hides no tile.
          <div className="import-panel" data-import={progress.finished ? "done" : "running"}>
            <div className="import-line">
              <span>
                {progress.finished
                  ? progress.folderCount != null
                    ? m.importing.folderDone(progress.added, progress.existing)
                    : m.importing.done(progress.added, progress.existing)
                  : progress.folder
                    ? m.importing.folderRunning(progress.stored)
                    : m.importing.progress(progress.done, progress.total)}
              </span>
              {/* A folder's import tells nothing of its length: the bar moves without an end. */}
              {progress.folder && !progress.finished ? <progress /> : <progress max={progress.total} value={progress.done} />}
              {progress.finished && <button onClick={() => setProgress(null)}>{m.importing.close}</button>}
            </div>
            {progress.failures.length > 0 && (
              <details open>
                <summary>{m.importing.failed(progress.failures.length)}</summary>
                <ul>{progress.failures.map((f, i) => <li key={i}><strong>{f.name}</strong>：{f.error}</li>)}</ul>
              </details>
            )}
            {progress.skipped && progress.skipped.length > 0 && (
              <details data-import-skipped>
                <summary>{m.importing.skipped(progress.skipped.length)}</summary>
                <ul>{progress.skipped.map((name, i) => <li key={i}>{name}</li>)}</ul>
              </details>
            )}
          </div>
        )}
      </main>
      {inspectorOpen && <div className="splitter" onPointerDown={resize("inspectorWidth")} />}
      {inspectorOpen ? (
        // Used while it is behind the selection, it shows the selection first.
        <div className="inspector-column" data-behind={inspected.behind || undefined} onPointerDownCapture={inspected.catchUp} onFocusCapture={inspected.catchUp}>
          <button className="fold" title={m.inspector.fold} aria-label={m.inspector.fold} data-action="fold-inspector" onClick={() => setInspectorOpen(false)}>
            ›
          </button>
          <Inspector
            summary={m.inspector.inView(countText)}
            assets={selectedAssets}
            count={shownSel.ids.size}
            onError={setNotice}
            onMove={onMoveDialog}
            onDelete={onDeleteDialog}
            onPick={onPick}
            projectId={place.view.kind === "canvas" && !place.search ? place.view.projectId : null}
          />
        </div>
      ) : (
        <aside className="inspector-strip">
          <button className="fold" title={m.inspector.unfold} aria-label={m.inspector.unfold} data-action="unfold-inspector" onClick={() => setInspectorOpen(true)}>
            ‹
          </button>
          {sel.ids.size > 0 && <span className="strip-count">{sel.ids.size}</span>}
        </aside>
      )}
      {menu && <ContextMenu {...menu} onClose={() => setMenu(null)} />}
      {dialog?.kind === "prompt" && (
        <PromptDialog
          title={dialog.title}
          label={dialog.label}
          initial={dialog.initial}
          onClose={() => setDialog(null)}
          onSubmit={(v) => {
            setDialog(null);
            dialog.submit(v).then(reread.sidebar, fail);
          }}
        />
      )}
      {dialog?.kind === "smart" && (
        <SmartFolderDialog
          onClose={() => setDialog(null)}
          onCreate={(name, smartQuery) => {
            setDialog(null);
            createSmartFolder(name, smartQuery).then((id) => {
              void reread.folders();
              view({ kind: "smart", id });
            }, fail);
          }}
        />
      )}
      {dialog?.kind === "confirm" && (
        <Modal title={dialog.title} onClose={() => setDialog(null)}>
          <p>{dialog.text}</p>
          <div className="actions">
            <button onClick={() => setDialog(null)}>{m.common.cancel}</button>
            <button
              className="danger"
              autoFocus
              onClick={() => {
                setDialog(null);
                dialog.run();
              }}
            >
              {m.sidebar.delete}
            </button>
          </div>
        </Modal>
      )}
      {dialog?.kind === "delete" && <DeleteDialog count={dialog.ids.length} onClose={() => setDialog(null)} onConfirm={(mode) => void confirmDelete(dialog.ids, mode)} />}
      {dialog?.kind === "move" && (
        <MoveDialog
          folders={folders.data ?? []}
          onClose={() => setDialog(null)}
          onMove={(folderId) => {
            setDialog(null);
            void moveTo(dialog.ids, folderId);
          }}
        />
      )}
      {previewAsset && (
        <Preview
          asset={previewAsset}
          onClose={() => setPreviewIndex(null)}
          onStep={(d) => setPreviewIndex((i) => (i == null ? i : Math.min(count - 1, Math.max(0, i + d))))}
        />
      )}
      <AnnotationHost />
      {deleted && (
        <div className="toast info" role="status" data-deleted-notice>
          <pre>{deleted.text}</pre>
          {deleted.path && <button onClick={() => void revealPath(deleted.path!).catch(fail)}>{m.del.reveal}</button>}
          <button onClick={() => setDeleted(null)}>{m.common.dismiss}</button>
        </div>
      )}
      {notice && (
        <div className="toast error" role="alert">
          <pre>{notice}</pre>
          <button onClick={() => setNotice(null)}>{m.common.dismiss}</button>
        </div>
      )}
    </div>
  );
}
