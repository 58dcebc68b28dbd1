// A preset applied to a prompt being written: its text becomes the base of
// the prompt, with what the person wrote kept after it.

export function withPreset(prompt: string, text: string): string {
  const t = text.trim();
  if (!t) return prompt;
  if (!prompt.trim()) return t;
  // Applied twice, it is there once.
  if (prompt.trimStart().startsWith(t)) return prompt;
  return `${t}\n${prompt}`;
}

interface Analysis {
  kind: string;
  payload: string;
}

function readAnalyses(answer: unknown): Analysis[] {
  if (!Array.isArray(answer)) return [];
  return answer.filter((x): x is Analysis => !!x && typeof x === "object" && typeof (x as Analysis).kind === "string" && typeof (x as Analysis).payload === "string");
}

function field(payload: string, key: string): string | null {
  try {
    const v: unknown = JSON.parse(payload);
    const f = v && typeof v === "object" ? (v as Record<string, unknown>)[key] : undefined;
    return typeof f === "string" && f.trim() ? f : null;
  } catch {
    return null;
  }
}

// The text a built-in sample stands for, from its analyses (newest first):
// the prompt it was generated with, else the text of its caption.
export function sampleText(analyses: unknown): string | null {
  const rows = readAnalyses(analyses);
  for (const r of rows) if (r.kind === "generation_meta") {
    const p = field(r.payload, "prompt");
    if (p) return p;
  }
  for (const r of rows) if (r.kind === "caption") {
    const t = field(r.payload, "text");
    if (t) return t;
  }
  return null;
}
