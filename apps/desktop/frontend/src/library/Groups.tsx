// Every generation group of the library, each opening its assets in the grid.
import { useEffect, useRef } from "react";
import { m } from "../messages";
import { thumbOf } from "./Grid";
import { useGroups } from "./groups";

const SHOWN = 6;

export function Groups(props: { onOpen(assetId: string): void }) {
  const groups = useGroups();
  const list = groups.groups;
  // The next slice of groups once the end of those shown comes near.
  const end = useRef<HTMLLIElement>(null);
  const { hasMore, loadingMore, more } = groups;
  useEffect(() => {
    const at = end.current;
    if (!at || !hasMore || loadingMore) return;
    const seen = new IntersectionObserver((entries) => entries.some((e) => e.isIntersecting) && void more(), { rootMargin: "600px" });
    seen.observe(at);
    return () => seen.disconnect();
  }, [hasMore, loadingMore, more, list]);
  return (
    <div className="groups" data-groups={list ? list.length : undefined} data-more={hasMore ? "" : undefined}>
      {groups.error && <div className="banner error">{groups.error.message}</div>}
      {groups.isPending && <div className="empty-state">{m.grid.loading}</div>}
      {list?.length === 0 && !hasMore && (
        <div className="empty-state" data-groups-empty>
          <h3>{m.groups.empty}</h3>
          <p>{m.groups.emptyHint}</p>
        </div>
      )}
      <ul className="group-list">
        {(list ?? []).map((g) => (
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
        {hasMore && <li ref={end} className="group-more" data-groups-more>{m.grid.loading}</li>}
      </ul>
    </div>
  );
}
