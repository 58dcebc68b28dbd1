// The presets offered where a prompt is written: the person's own and the
// built-in samples; choosing one hands its text to the prompt.
import "./pick.css";
import { useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { errorText } from "../bridge";
import { m } from "../messages";
import { sampleText } from "./apply";
import { sampleAnalyses, useBuiltinSamples, usePresets, type BuiltinSample } from "./data";

export function PresetPick(props: { onApply(text: string): void }) {
  const [open, setOpen] = useState(false);
  return (
    <div className="preset-pick">
      <button type="button" data-action="pick-preset" aria-expanded={open} onClick={() => setOpen(!open)}>
        {m.presets.apply}
      </button>
      {open && (
        <PresetMenu
          onClose={() => setOpen(false)}
          onApply={(text) => {
            setOpen(false);
            props.onApply(text);
          }}
        />
      )}
    </div>
  );
}

// Mounted only while open: the samples are looked for when the person asks.
function PresetMenu(props: { onApply(text: string): void; onClose(): void }) {
  const qc = useQueryClient();
  const presets = usePresets();
  const samples = useBuiltinSamples();
  const [error, setError] = useState<string | null>(null);
  const applySample = async (s: BuiltinSample) => {
    setError(null);
    try {
      const text = sampleText(await sampleAnalyses(qc, s.asset.id));
      if (text) props.onApply(text);
      else setError(m.presets.sampleNoText);
    } catch (e) {
      setError(errorText(e));
    }
  };
  const list = presets.data ?? [];
  return (
    <div className="preset-menu" role="menu" data-preset-menu data-loaded={presets.data ? "" : undefined} onKeyDown={(e) => e.key === "Escape" && (e.stopPropagation(), props.onClose())}>
      {presets.isError && <p className="error">{errorText(presets.error)}</p>}
      {presets.data && list.length === 0 && <p className="hint">{m.presets.noneToApply}</p>}
      {list.map((p) => (
        <button key={p.id} role="menuitem" data-apply-preset={p.id} title={p.body} onClick={() => props.onApply(p.body)}>
          <strong>{p.name}</strong>
          <span className="body">{p.body}</span>
        </button>
      ))}
      {(samples.data ?? []).length > 0 && <h4>{m.presets.builtin}</h4>}
      {(samples.data ?? []).map((s) => (
        <button key={s.asset.id} role="menuitem" data-apply-sample={s.number} onClick={() => void applySample(s)}>
          <strong>
            <span className="badge">{m.presets.builtinBadge}</span> {s.asset.name}
          </strong>
        </button>
      ))}
      {error && <p className="error" role="alert">{error}</p>}
    </div>
  );
}
