// The asset grid: only the rows that meet the viewport are in the page, and
// the scroll offset is the grid's own number, so any row of any library is
// reachable at any tile size.
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState, type KeyboardEvent, type MouseEvent } from "react";
import { assetUrl, type AssetRecord } from "../bridge";
import { formatDuration, m } from "../messages";
import type { AssetList } from "./lists";
import * as G from "./grid";
import { posters, useAutoPoster, usePoster } from "./posters";
import { useCaptionedIds } from "../annotate/data";
import { renderCounter } from "../ui/renders";

// What a step of the grid renders, for a measurement that asks.
export const rendered = renderCounter("__libraryRenders");

export const DRAG_TYPE = "application/x-lumenarch-assets";

const VIDEO = new Set(["mp4", "mov", "webm", "m4v", "mkv", "avi"]);

export function isVideo(a: AssetRecord): boolean {
  return VIDEO.has((a.ext ?? "").toLowerCase());
}

export function thumbOf(a: AssetRecord): string | null {
  const p = a.thumb_path || (isVideo(a) ? null : a.store_path);
  return p ? assetUrl(p) : null;
}

export interface GridHandle {
  reveal(index: number): void;
}

interface Props {
  list: AssetList;
  // The grid goes back to the top when this changes (another view), not
  // when the same view is fetched again.
  resetKey: string;
  tileSize: number;
  // A key held down steps the grid: tiles drawn for speed until it rests.
  stepping?: boolean;
  selected: ReadonlySet<string>;
  focus: number;
  onTileClick(index: number, e: MouseEvent): void;
  onTileDoubleClick(index: number): void;
  onTileContextMenu(index: number, e: MouseEvent): void;
  onBackgroundClick(): void;
  onKeyDown(e: KeyboardEvent, geometry: G.GridGeometry, viewport: number): void;
  onDragIds(index: number): string[];
  handle?: (h: GridHandle | null) => void;
}

// What a tile does, one object for the grid's life: a tile reads the
// grid's current handlers through it, so its own props stay equal and a
// move of the window leaves the tiles already drawn alone.
interface TileEvents {
  click(index: number, e: MouseEvent): void;
  doubleClick(index: number): void;
  contextMenu(index: number, e: MouseEvent): void;
  dragIds(index: number): string[];
}

interface TileProps {
  asset: AssetRecord;
  index: number;
  x: number;
  y: number; // within the sheet
  size: number;
  selected: boolean;
  focused: boolean;
  // Carries a caption.
  captioned: boolean;
  events: TileEvents;
}

// A video without a poster: what the tile shows instead, with the action
// that makes one.
function PosterMissing({ asset: a }: { asset: AssetRecord }) {
  const poster = usePoster(a.id);
  const working = poster?.status === "working";
  return (
    <div className="poster-missing" data-poster-missing={poster?.status ?? "missing"}>
      <span className="ext">{(a.ext ?? "").toUpperCase()} · {m.posters.missing}</span>
      {poster?.status === "failed" && <small className="poster-error" title={poster.error}>{poster.error}</small>}
      <button
        data-action="make-poster"
        disabled={working}
        onMouseDown={(e) => e.stopPropagation()}
        onDoubleClick={(e) => e.stopPropagation()}
        onClick={(e) => {
          e.stopPropagation();
          posters.request(a, false);
        }}
      >
        {working ? m.posters.making : m.posters.make}
      </button>
    </div>
  );
}

const Tile = memo(function Tile({ asset: a, index: i, x, y, size, selected, focused, captioned, events }: TileProps) {
  rendered("Tile");
  const video = isVideo(a);
  const poster = usePoster(a.id);
  // The recorded poster's file may be gone: which path failed to load, so a
  // new path is tried afresh.
  const [failedPath, setFailedPath] = useState<string | null>(null);
  const broken = !!a.thumb_path && failedPath === a.thumb_path;
  const made = poster?.status === "done" ? poster : null;
  // A poster made again at the same path is read afresh.
  const src = made ? `${assetUrl(made.path)}?poster=${made.made}` : thumbOf(a);
  const missing = video && !made && (!a.thumb_path || broken);
  useAutoPoster(a, missing);
  return (
    <div
      className={"tile" + (selected ? " selected" : "") + (focused ? " focused" : "")}
      style={{ transform: `translate(${x}px, ${y}px)`, width: size }}
      data-index={i}
      data-id={a.id}
      draggable
      onDragStart={(e) => {
        e.dataTransfer.setData(DRAG_TYPE, JSON.stringify(events.dragIds(i)));
        e.dataTransfer.effectAllowed = "copyMove";
      }}
      onMouseDown={(e) => {
        // A plain press on a selected tile may start a drag of the whole
        // selection: it becomes a click of the one tile only when released.
        if (e.button === 0 && !(selected && !e.shiftKey && !e.ctrlKey && !e.metaKey)) events.click(i, e);
      }}
      onClick={(e) => {
        if (selected && !e.shiftKey && !e.ctrlKey && !e.metaKey) events.click(i, e);
      }}
      onDoubleClick={() => events.doubleClick(i)}
      onContextMenu={(e) => {
        e.preventDefault();
        events.contextMenu(i, e);
      }}
      title={a.name}
    >
      <div className="thumb" style={{ height: size }}>
        {missing ? (
          <PosterMissing asset={a} />
        ) : src ? (
          // Keyed by its picture: a tile given another asset shows no stale
          // picture while the new one loads.
          <img key={src} src={src} alt="" draggable={false} decoding="async" data-poster={made ? "made" : undefined} onError={() => video && !made && setFailedPath(a.thumb_path)} />
        ) : (
          <span className="ext">{(a.ext ?? "").toUpperCase()}</span>
        )}
        {video && <span className="badge">▶ {formatDuration(a.duration ?? 0)}</span>}
        {captioned && <span className="badge described" title={m.posters.described} data-described>{m.posters.described}</span>}
      </div>
      <div className="name">
        {a.library_hidden && <span className="canvas-only" title={m.canvasOnly.markHint}>{m.canvasOnly.mark}</span>}
        {a.name}
      </div>
    </div>
  );
});

const Placeholder = memo(function Placeholder({ x, y, size }: { x: number; y: number; size: number }) {
  rendered("Placeholder");
  return (
    <div className="tile placeholder" style={{ transform: `translate(${x}px, ${y}px)`, width: size }}>
      <div className="thumb" style={{ height: size }} />
    </div>
  );
});

// Tiles sit on a sheet that alone moves as the grid scrolls; their places
// on it count from a base row that changes only every BASE_ROWS rows, so
// the numbers stay small in a library of any size and a scroll within the
// same rows changes one transform and no tile.
const BASE_ROWS = 256;
const FLING_REST_MS = 60;

export function Grid(props: Props) {
  rendered("Grid");
  const { list, tileSize } = props;
  const box = useRef<HTMLDivElement>(null);
  const sheet = useRef<HTMLDivElement>(null);
  const knob = useRef<HTMLDivElement>(null);
  const [size, setSize] = useState({ width: 0, height: 0 });
  // The scroll offset lives here, not in state: a wheel step that keeps the
  // same rows in the page moves the sheet and draws nothing anew.
  const offset = useRef(0);
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const drag = useRef<{ y: number; start: number } | null>(null);
  const resetKey = useRef(props.resetKey);

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const measure = () => setSize({ width: el.clientWidth, height: el.clientHeight });
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  useEffect(() => list.subscribe(redraw), [list]);
  if (resetKey.current !== props.resetKey) {
    resetKey.current = props.resetKey;
    offset.current = 0;
  }

  const g = G.geometry(size.width - SCROLLBAR, tileSize, list.length);
  const shape = useRef(g);
  if (shape.current.columns !== g.columns || shape.current.rowHeight !== g.rowHeight) {
    offset.current = G.offsetKeeping(shape.current, g, offset.current);
  }
  shape.current = g;
  const viewport = size.height;
  const track = viewport;
  const top = G.clampScroll(g, viewport, offset.current);
  offset.current = top;
  const rows = G.drawnRows(g, viewport, top);
  const base = rows.first - (rows.first % BASE_ROWS);
  const firstIndex = rows.first * g.columns;
  const lastIndex = Math.min(list.length, rows.last * g.columns);

  // Rows the grid flies past (a fling, the knob dragged) are not fetched:
  // when the window jumps by more than itself, the fetch waits until it has
  // rested a moment, so a fast scroll over a large library asks for the
  // page it stops at instead of every page on the way.
  // A jump the keyboard asked for (End, Home) stops where it lands: its rows
  // are fetched at once.
  const last = useRef({ list, first: firstIndex });
  const keyed = useRef(false);
  useEffect(() => {
    const jumped = last.current.list === list && Math.abs(firstIndex - last.current.first) > lastIndex - firstIndex;
    last.current = { list, first: firstIndex };
    const byKey = keyed.current;
    keyed.current = false;
    if (!jumped || byKey) {
      void list.ensure(firstIndex, lastIndex);
      return;
    }
    const t = setTimeout(() => void list.ensure(firstIndex, lastIndex), FLING_REST_MS);
    return () => clearTimeout(t);
  }, [list, firstIndex, lastIndex, list.length]);

  const sheetShift = (at: number) => G.rowTop(g, base, at);
  const thumb = G.thumb(g, viewport, top, track);

  // The drawn state, for the handlers between renders.
  const now = useRef({ g, viewport, track, rows, base });
  now.current = { g, viewport, track, rows, base };

  const scrollTo = useCallback((to: number, byKey = false) => {
    keyed.current = byKey;
    const { g, viewport, track, rows, base } = now.current;
    const at = G.clampScroll(g, viewport, to);
    if (at === offset.current) return;
    offset.current = at;
    const r = G.drawnRows(g, viewport, at);
    if (r.first !== rows.first || r.last !== rows.last) {
      redraw();
      return;
    }
    // Same rows: only the sheet, the knob and the offset the page shows move.
    if (sheet.current) sheet.current.style.transform = `translateY(${G.rowTop(g, base, at)}px)`;
    const t = G.thumb(g, viewport, at, track);
    if (knob.current && t) knob.current.style.top = `${t.top}px`;
    if (box.current) box.current.dataset.offset = String(Math.round(at));
  }, []);

  // Keeps the focused tile in view as the keyboard moves it.
  useEffect(() => {
    props.handle?.({
      reveal(index: number) {
        const { g, viewport } = now.current;
        scrollTo(G.scrollToShow(g, viewport, offset.current, index), true);
      },
    });
    return () => props.handle?.(null);
  }, [props.handle, scrollTo]);

  const onWheel = (e: React.WheelEvent) => {
    const unit = e.deltaMode === 1 ? 40 : e.deltaMode === 2 ? viewport : 1;
    scrollTo(offset.current + e.deltaY * unit);
  };

  const onKey = (e: KeyboardEvent) => {
    props.onKeyDown(e, now.current.g, now.current.viewport);
  };

  const handlers = useRef(props);
  handlers.current = props;
  const events = useMemo<TileEvents>(
    () => ({
      click: (i, e) => handlers.current.onTileClick(i, e),
      doubleClick: (i) => handlers.current.onTileDoubleClick(i),
      contextMenu: (i, e) => handlers.current.onTileContextMenu(i, e),
      dragIds: (i) => handlers.current.onDragIds(i),
    }),
    [],
  );

  const captioned = useCaptionedIds().data;
  // Tiles are keyed by slot, not by asset: a step of the grid hands the
  // leaving tiles' elements to the entering ones instead of making new ones.
  // They stand in slot order, so a step moves no element in the page either.
  const slots = G.slotCount(g, viewport);
  const tiles: React.ReactNode[] = new Array(slots).fill(null);
  for (let i = firstIndex; i < lastIndex; i++) {
    const a = list.at(i);
    const row = Math.floor(i / g.columns);
    const x = G.GAP + (i % g.columns) * (g.tile + G.GAP);
    const y = (row - base) * g.rowHeight;
    if (!a) {
      tiles[i % slots] = <Placeholder key={i % slots} x={x} y={y} size={g.tile} />;
      continue;
    }
    tiles[i % slots] = (
      <Tile key={i % slots} asset={a} index={i} x={x} y={y} size={g.tile} selected={props.selected.has(a.id)} focused={i === props.focus} captioned={captioned?.has(a.id) ?? false} events={events} />
    );
  }

  return (
    <div
      ref={box}
      className={props.stepping ? "grid stepping" : "grid"}
      tabIndex={0}
      role="listbox"
      aria-multiselectable
      aria-label={m.sidebar.library}
      onWheel={onWheel}
      onKeyDown={onKey}
      onMouseDown={(e) => {
        if (e.target === e.currentTarget || e.target === sheet.current) props.onBackgroundClick();
      }}
      data-rows={g.rows}
      data-columns={g.columns}
      data-offset={Math.round(top)}
    >
      <div ref={sheet} className="grid-sheet" style={{ transform: `translateY(${sheetShift(top)}px)` }}>
        {tiles}
      </div>
      {thumb && (
        <div
          className="scrollbar"
          onMouseDown={(e) => {
            if (e.target !== e.currentTarget) return;
            const r = e.currentTarget.getBoundingClientRect();
            scrollTo(G.offsetForTrackClick(now.current.g, now.current.viewport, now.current.track, e.clientY - r.top));
          }}
        >
          <div
            ref={knob}
            className="scroll-thumb"
            style={{ top: thumb.top, height: thumb.height }}
            onPointerDown={(e) => {
              e.currentTarget.setPointerCapture(e.pointerId);
              drag.current = { y: e.clientY, start: offset.current };
            }}
            onPointerMove={(e) => {
              if (!drag.current) return;
              const { g, viewport, track } = now.current;
              scrollTo(G.offsetForThumbDrag(g, viewport, track, drag.current.start, e.clientY - drag.current.y));
            }}
            onPointerUp={() => (drag.current = null)}
          />
        </div>
      )}
    </div>
  );
}

const SCROLLBAR = 12;
