// The asset grid: only the rows that meet the viewport are in the page, and
// the scroll offset is the grid's own number, so any row of any library is
// reachable at any tile size.
import { useEffect, useLayoutEffect, useReducer, useRef, useState, type KeyboardEvent, type MouseEvent } from "react";
import { assetUrl, type AssetRecord } from "../bridge";
import { formatDuration, m } from "../messages";
import type { AssetList } from "./lists";
import * as G from "./grid";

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

export function Grid(props: Props) {
  const { list, tileSize } = props;
  const box = useRef<HTMLDivElement>(null);
  const [size, setSize] = useState({ width: 0, height: 0 });
  const [offset, setOffset] = useState(0);
  const [, changed] = useReducer((n: number) => n + 1, 0);
  const drag = useRef<{ y: number; start: number } | null>(null);

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const measure = () => setSize({ width: el.clientWidth, height: el.clientHeight });
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  useEffect(() => list.subscribe(changed), [list]);
  useEffect(() => setOffset(0), [props.resetKey]);

  const g = G.geometry(size.width - SCROLLBAR, tileSize, list.length);
  const viewport = size.height;
  const top = G.clampScroll(g, viewport, offset);
  const rows = G.visibleRows(g, viewport, top);
  const firstIndex = rows.first * g.columns;
  const lastIndex = Math.min(list.length, rows.last * g.columns);

  useEffect(() => {
    void list.ensure(firstIndex, lastIndex);
  }, [list, firstIndex, lastIndex, list.length]);

  // Keeps the focused tile in view as the keyboard moves it.
  const geometryRef = useRef({ g, viewport, top });
  geometryRef.current = { g, viewport, top };
  useEffect(() => {
    props.handle?.({
      reveal(index: number) {
        const { g, viewport, top } = geometryRef.current;
        setOffset(G.scrollToShow(g, viewport, top, index));
      },
    });
    return () => props.handle?.(null);
  }, [props.handle]);

  const onWheel = (e: React.WheelEvent) => {
    const unit = e.deltaMode === 1 ? 40 : e.deltaMode === 2 ? viewport : 1;
    setOffset((o) => G.clampScroll(g, viewport, G.clampScroll(g, viewport, o) + e.deltaY * unit));
  };

  const onKey = (e: KeyboardEvent) => {
    props.onKeyDown(e, g, viewport);
  };

  const track = viewport;
  const thumb = G.thumb(g, viewport, top, track);

  const tiles = [];
  for (let i = firstIndex; i < lastIndex; i++) {
    const a = list.at(i);
    const row = Math.floor(i / g.columns);
    const col = i % g.columns;
    const style = {
      transform: `translate(${G.GAP + col * (g.tile + G.GAP)}px, ${G.rowTop(g, row, top)}px)`,
      width: g.tile,
    };
    if (!a) {
      tiles.push(<div key={i} className="tile placeholder" style={style}><div className="thumb" style={{ height: g.tile }} /></div>);
      continue;
    }
    const src = thumbOf(a);
    const selected = props.selected.has(a.id);
    tiles.push(
      <div
        key={a.id}
        className={"tile" + (selected ? " selected" : "") + (i === props.focus ? " focused" : "")}
        style={style}
        data-index={i}
        data-id={a.id}
        draggable
        onDragStart={(e) => {
          e.dataTransfer.setData(DRAG_TYPE, JSON.stringify(props.onDragIds(i)));
          e.dataTransfer.effectAllowed = "copyMove";
        }}
        onMouseDown={(e) => {
          if (e.button === 0) props.onTileClick(i, e);
        }}
        onDoubleClick={() => props.onTileDoubleClick(i)}
        onContextMenu={(e) => {
          e.preventDefault();
          props.onTileContextMenu(i, e);
        }}
        title={a.name}
      >
        <div className="thumb" style={{ height: g.tile }}>
          {src ? <img src={src} alt="" draggable={false} decoding="async" /> : <span className="ext">{(a.ext ?? "").toUpperCase()}</span>}
          {isVideo(a) && <span className="badge">▶ {formatDuration(a.duration ?? 0)}</span>}
        </div>
        <div className="name">{a.name}</div>
      </div>,
    );
  }

  return (
    <div
      ref={box}
      className="grid"
      tabIndex={0}
      role="listbox"
      aria-multiselectable
      aria-label={m.sidebar.library}
      onWheel={onWheel}
      onKeyDown={onKey}
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) props.onBackgroundClick();
      }}
      data-rows={g.rows}
      data-columns={g.columns}
      data-offset={Math.round(top)}
    >
      {tiles}
      {thumb && (
        <div
          className="scrollbar"
          onMouseDown={(e) => {
            if (e.target !== e.currentTarget) return;
            const r = e.currentTarget.getBoundingClientRect();
            setOffset(G.offsetForTrackClick(g, viewport, track, e.clientY - r.top));
          }}
        >
          <div
            className="scroll-thumb"
            style={{ top: thumb.top, height: thumb.height }}
            onPointerDown={(e) => {
              e.currentTarget.setPointerCapture(e.pointerId);
              drag.current = { y: e.clientY, start: top };
            }}
            onPointerMove={(e) => {
              if (!drag.current) return;
              setOffset(G.offsetForThumbDrag(g, viewport, track, drag.current.start, e.clientY - drag.current.y));
            }}
            onPointerUp={() => (drag.current = null)}
          />
        </div>
      )}
    </div>
  );
}

const SCROLLBAR = 12;
