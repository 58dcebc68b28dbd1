// Queries the library understands: the search text (words required, "-word"
// excluded) and the one-term smart query of a smart folder.

export interface SearchTerm {
  text: string;
  exclude: boolean;
}

// As the library splits it: at white space; "-x" excludes x, a lone "-" is a word.
export function parseSearch(query: string): SearchTerm[] {
  return query
    .split(/\s+/u)
    .filter((t) => t.length > 0)
    .map((t) => (t.length > 1 && t.startsWith("-") ? { text: t.slice(1), exclude: true } : { text: t, exclude: false }));
}

export function formatSearch(terms: SearchTerm[]): string {
  return terms
    .filter((t) => t.text.trim().length > 0)
    .map((t) => (t.exclude ? "-" : "") + t.text.replace(/\s+/gu, ""))
    .join(" ");
}

// A query without a required word finds nothing; the interface says so
// before asking.
export function searchFindsAnything(query: string): boolean {
  return parseSearch(query).some((t) => !t.exclude);
}

// Whether the library can look a search up in its text index, which holds
// runs of three characters: with only shorter words it reads the assets
// themselves, which takes long in a large library and cannot be called off.
export function searchUsesIndex(query: string): boolean {
  return parseSearch(query).some((t) => !t.exclude && [...t.text].length >= 3);
}

export type SmartKind = "tag" | "ext" | "source" | "generated" | "notGenerated";

export interface SmartTerm {
  kind: SmartKind;
  value: string; // empty for the generated kinds
}

export const SMART_KINDS: readonly SmartKind[] = ["tag", "ext", "source", "generated", "notGenerated"];

export function needsValue(kind: SmartKind): boolean {
  return kind === "tag" || kind === "ext" || kind === "source";
}

// The stored text of a term; matched exactly, so nothing is trimmed but
// the value's surrounding blanks, which no stored value carries.
export function formatSmart(term: SmartTerm): string {
  switch (term.kind) {
    case "generated":
      return "source:generated";
    case "notGenerated":
      return "source:!generated";
    case "tag":
      return `tag:${term.value.trim()}`;
    case "ext":
      return `ext:${term.value.trim().replace(/^\.+/u, "").toLowerCase()}`;
    case "source":
      return `source:${term.value.trim()}`;
  }
}

// A stored query back into a term; null for a text no listing understands
// (the library lists every asset for it).
export function parseSmart(query: string): SmartTerm | null {
  if (query === "source:generated") return { kind: "generated", value: "" };
  if (query === "source:!generated") return { kind: "notGenerated", value: "" };
  if (query.startsWith("tag:") && query.length > 4) return { kind: "tag", value: query.slice(4) };
  if (query.startsWith("ext:") && query.length > 4) return { kind: "ext", value: query.slice(4) };
  if (query.startsWith("source:") && query.length > 7) return { kind: "source", value: query.slice(7) };
  return null;
}

// Why a term cannot be saved yet, or null when it can.
export function smartProblem(term: SmartTerm): "empty" | "spaces" | null {
  if (!needsValue(term.kind)) return null;
  const v = term.value.trim();
  if (v.length === 0) return "empty";
  if (term.kind === "ext" && /\s/u.test(v)) return "spaces";
  return null;
}
