// Every generation group of the library, each opening its assets in the grid.
import { m } from "../messages";
import { thumbOf } from "./Grid";
import { useGroups } from "./groups";

const SHOWN = 6;

export function Groups(props: { onOpen(assetId: string): void }) {
  const groups = useGroups();
  return (
    <div className="groups" data-groups={groups.data ? groups.data.length : undefined}>
      {groups.error && <div className="banner error">{groups.error.message}</div>}
      {groups.isPending && <div className="empty-state">{m.grid.loading}</div>}
      {groups.data?.length === 0 && (
        <div className="empty-state" data-groups-empty>
          <h3>{m.groups.empty}</h3>
          <p>{m.groups.emptyHint}</p>
        </div>
      )}
      <ul className="group-list">
        {(groups.data ?? []).map((g) => (
          <li key={g.key}>
            <button className="group-row" data-group={g.key} onClick={() => props.onOpen(g.assets[0].id)}>
              <span className="group-thumbs">
                {g.assets.slice(0, SHOWN).map((a) => {
                  const src = thumbOf(a);
                  return src ? <img key={a.id} src={src} alt="" /> : <span key={a.id} className="ext">{(a.ext ?? "").toUpperCase()}</span>;
                })}
              </span>
              <span className="group-facts">
                <strong>{m.groups.count(g.assets.length)}</strong>
                {g.newest > 0 && <small>{new Date(g.newest * 1000).toLocaleString("zh-CN")}</small>}
              </span>
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}
