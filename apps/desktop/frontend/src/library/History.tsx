// The prompts linked to one asset and the generation session it came from,
// with the session's other results to jump to.
import type { AssetRecord } from "../bridge";
import { m } from "../messages";
import { thumbOf } from "./Grid";
import { LinkPromptButton } from "./PromptLinks";
import "./links.css";
import { stored } from "./labels";
import { useLinking } from "./promptLinks";
import { useGenerationGroup, useGenerationHistory, usePromptsOf } from "./inspectorData";
import "./history.css";

const providerLabel = (p: string | null | undefined) => (p ? stored(m.inspector.providers, p) : null);
const when = (s: number | null | undefined) => (s ? new Date(s * 1000).toLocaleString("zh-CN") : null);

export function History({ asset: a, onPick, onError }: { asset: AssetRecord; onPick(a: AssetRecord): void; onError(text: string): void }) {
  const linking = useLinking();
  const session = a.generation_session_id;
  const prompts = usePromptsOf(a.id);
  const history = useGenerationHistory(a.id, !!session);
  const group = useGenerationGroup(a.id, !!session);
  const links = prompts.data ?? [];
  const turns = (history.data?.turns ?? []).filter((t) => t.prompt);
  const siblings = (group.data ?? []).filter((x) => x.id !== a.id);
  const failure = [prompts, history, group].find((q) => q.error)?.error;
  const loading = prompts.isPending || (!!session && (history.isPending || group.isPending));
  const nothing = !loading && !failure && links.length === 0 && turns.length === 0 && siblings.length === 0;
  return (
    <div className="field history" data-history aria-busy={loading || undefined}>
      <span>{m.history.title}</span>
      {failure && <p className="history-error">{failure.message}</p>}
      {nothing && <p className="history-empty" data-history-empty>{m.history.none}</p>}
      {links.length > 0 && (
        <ul className="history-prompts">
          {links.map((l) => (
            <li key={l.prompt.id + l.role} data-prompt={l.prompt.id}>
              <p className="history-text">{l.prompt.body}</p>
              <small>
                {[stored(m.history.roles, l.role), providerLabel(l.prompt.source_model), when(l.prompt.created_at)].filter(Boolean).join(" · ")}
              </small>
              <button
                className="link"
                data-action="unlink-prompt"
                onClick={() => void linking.unlink(l.prompt.id, [a.id]).catch((e: Error) => onError(e.message))}
              >
                {m.prompts.unlink}
              </button>
            </li>
          ))}
        </ul>
      )}
      {turns.length > 0 && (
        <ul className="history-turns">
          {turns.map((t, i) => (
            <li key={i} data-turn={i}>
              <p className="history-text">{t.prompt}</p>
              <small>{[providerLabel(t.provider ?? history.data?.provider), t.ratio, i === turns.length - 1 ? when(a.created_at) : null].filter(Boolean).join(" · ")}</small>
            </li>
          ))}
        </ul>
      )}
      <LinkPromptButton assetIds={[a.id]} onError={onError} />
      {siblings.length > 0 && (
        <>
          <small>{m.history.siblings(siblings.length)}</small>
          <div className="history-group">
            {siblings.map((x) => {
              const src = thumbOf(x);
              return (
                <button key={x.id} data-sibling={x.id} title={x.name} aria-label={x.name} onClick={() => onPick(x)}>
                  {src ? <img src={src} alt="" /> : <span>{x.ext?.toUpperCase()}</span>}
                </button>
              );
            })}
          </div>
        </>
      )}
    </div>
  );
}
