// Understanding of one asset in the inspector: a caption written by a
// provider ("describe") and a generation prompt written for it, each with
// its progress; and the automatic naming of new assets while it runs.
import { memo, useEffect, useState } from "react";
import { m } from "../messages";
import { useCloudControl } from "../ui/CloudNote";
import { jobs, useAutoNamingCount, useUnderstanding } from "./data";
import "./understanding.css";

function Elapsed({ since }: { since: number }) {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, []);
  return <>{m.understanding.elapsed(Math.max(0, Math.floor((now - since) / 1000)))}</>;
}


export function Understanding({ assetId }: { assetId: string }) {
  const { describe, prompt, newest } = useUnderstanding(assetId);
  const [instruction, setInstruction] = useState("");
  const [provider, setProvider] = useState("codex");
  const cloud = useCloudControl();

  return (
    <div className="field understanding" data-understanding>
      <span>{m.understanding.title}</span>
      <div className="understanding-row">
        <input
          className="understanding-instruction"
          value={instruction}
          placeholder={m.understanding.defaultInstruction}
          aria-label={m.understanding.instruction}
          onChange={(e) => setInstruction(e.target.value)}
          onKeyDown={(e) => {
            e.stopPropagation();
            if (e.key === "Enter") void jobs.describe(assetId, instruction, provider);
          }}
        />
        <select aria-label={m.understanding.provider} value={provider} onChange={(e) => setProvider(e.target.value)}>
          <option value="codex">Codex</option>
          <option value="lumenarch-cloud" disabled={cloud.control.disabled}>
            Lumenarch Cloud{cloud.control.title ? `（${cloud.control.title}）` : ""}
          </option>
        </select>
      </div>
      <div className="understanding-row">
        {describe?.phase === "running" ? (
          <>
            <span className="understanding-progress" data-describe="running">
              <span className="spinner" aria-hidden />
              {m.understanding.describing} <Elapsed since={describe.startedAt} />
            </span>
            <button onClick={() => void jobs.cancel(assetId)} data-action="cancel-describe">{m.understanding.cancel}</button>
          </>
        ) : (
          <button data-action="describe" onClick={() => void jobs.describe(assetId, instruction, provider)}>{m.understanding.describe}</button>
        )}
        {prompt?.phase === "running" ? (
          <span className="understanding-progress" data-prompt="running">
            <span className="spinner" aria-hidden />
            {m.understanding.prompting} <Elapsed since={prompt.startedAt} />
          </span>
        ) : (
          <button data-action="prompt" onClick={() => void jobs.prompt(assetId)}>{m.understanding.prompt}</button>
        )}
      </div>
      {describe?.phase === "done" && <p className="hint" data-describe="done">{m.understanding.described}</p>}
      {describe?.phase === "cancelled" && <p className="hint" data-describe="cancelled">{m.understanding.cancelled}</p>}
      {describe?.phase === "failed" && <p className="understanding-error" data-describe="failed">{describe.message}</p>}
      {prompt?.phase === "failed" && <p className="understanding-error" data-prompt="failed">{prompt.message}</p>}
      {newest && (
        <label className="section" data-written-prompt={newest.prompt.id}>
          <small>{m.understanding.writtenPrompt}</small>
          <textarea readOnly rows={4} value={newest.prompt.body} onKeyDown={(e) => e.stopPropagation()} onFocus={(e) => e.currentTarget.select()} />
        </label>
      )}
    </div>
  );
}

// How many new assets are being named now, from the back end's count.
export const AutoNaming = memo(function AutoNaming() {
  const count = useAutoNamingCount();
  if (count === 0) return null;
  return (
    <span className="auto-naming" role="status" data-auto-naming={count} title={m.understanding.autoNamingHint}>
      <span className="spinner" aria-hidden />
      {m.understanding.autoNaming(count)}
    </span>
  );
});
