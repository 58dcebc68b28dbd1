// The sections of an asset's newest caption, read from its analyses and
// written back through the caption's own analysis id.
import type { AnalysisRecord, CaptionSection } from "../bridge/commands.gen";

export interface Caption {
  analysisId: string;
  sections: CaptionSection[];
}

function isSection(x: unknown): x is CaptionSection {
  if (!x || typeof x !== "object") return false;
  const s = x as Record<string, unknown>;
  return typeof s.title === "string" && typeof s.body === "string" && (s.id === undefined || s.id === null || typeof s.id === "string");
}

// The newest caption (the analyses come newest first); a payload that
// cannot be read has no sections.
export function newestCaption(analyses: AnalysisRecord[]): Caption | null {
  const row = analyses.find((a) => a.kind === "caption");
  if (!row) return null;
  let sections: CaptionSection[] = [];
  try {
    const payload: unknown = JSON.parse(row.payload);
    const list = payload && typeof payload === "object" ? (payload as Record<string, unknown>).sections : undefined;
    if (Array.isArray(list)) sections = list.filter(isSection).map((s) => ({ id: s.id ?? null, title: s.title, body: s.body }));
  } catch {
    sections = [];
  }
  return { analysisId: row.id, sections };
}

export function withBody(sections: CaptionSection[], index: number, body: string): CaptionSection[] {
  return sections.map((s, i) => (i === index ? { ...s, body } : s));
}
