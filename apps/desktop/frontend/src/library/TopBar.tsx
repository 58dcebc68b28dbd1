// The library's top bar: search, what is selected and shown, order, tile
// size and imports. Its own component, so a step of the grid (a new
// selection of the same size) leaves its fields alone.
import { memo } from "react";
import { m } from "../messages";
import { LIMITS, type WindowState } from "../ui/persist";
import { AutoNaming } from "../understanding/Understanding";

interface Props {
  search: string;
  onSearch(text: string): void;
  selected: number;
  countText: string;
  sort: WindowState["sort"];
  onSort(sort: WindowState["sort"]): void;
  tileSize: number;
  onTileSize(size: number): void;
  onImport(directory: boolean): void;
}

export const TopBar = memo(function TopBar(props: Props) {
  return (
    <header className="topbar">
      <input
        className="search"
        type="search"
        placeholder={m.top.search}
        aria-label={m.top.search}
        value={props.search}
        onChange={(e) => props.onSearch(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Escape") props.onSearch("");
        }}
      />
      <span className="status" data-status>
        {props.selected > 0 ? m.top.selected(props.selected) + " · " : ""}
        {props.countText}
      </span>
      <AutoNaming />
      <select aria-label={m.top.sort} value={props.sort} onChange={(e) => props.onSort(e.target.value as WindowState["sort"])}>
        <option value="newest">{m.top.sortNewest}</option>
        <option value="oldest">{m.top.sortOldest}</option>
        <option value="name">{m.top.sortName}</option>
      </select>
      <input
        type="range"
        aria-label={m.top.size}
        title={m.top.size}
        min={LIMITS.tileSize[0]}
        max={LIMITS.tileSize[1]}
        value={props.tileSize}
        onChange={(e) => props.onTileSize(Number(e.target.value))}
      />
      <button onClick={() => props.onImport(true)}>{m.top.importFolder}</button>
      <button className="primary" onClick={() => props.onImport(false)}>
        {m.top.import}
      </button>
    </header>
  );
});
