// What the start form holds while it is filled in, and how each input
// changes it. The draft the checks and the start read is made from it.
import type { AssetRecord, HtmlLayoutOptions } from "../bridge";
import { DEFAULT_HTML, type StartDraft } from "./model";

export interface StartForm {
  refIds: string[];
  intent: string;
  projectId: string | null;
  // "new": a thread made for the run.
  threadId: string | null;
  ratio: string;
  profileId: string | null;
  mode: "design" | "rewrite";
  html: HtmlLayoutOptions;
  source: string;
}

export function initialForm(refIds: string[], projectId: string | null, threadId: string | null): StartForm {
  return { refIds, intent: "", projectId, threadId, ratio: "", profileId: null, mode: "design", html: DEFAULT_HTML, source: "" };
}

export type FormEvent =
  | { type: "intent"; value: string }
  | { type: "dropped"; ids: unknown[] }
  | { type: "removeRef"; id: string }
  | { type: "project"; id: string | null }
  | { type: "thread"; id: string | null }
  // The projects and a project's threads as read: the first of each until
  // the user picks.
  | { type: "projectsRead"; ids: string[] }
  | { type: "threadsRead"; ids: string[] }
  | { type: "ratio"; value: string }
  | { type: "profile"; id: string | null }
  | { type: "mode"; value: "design" | "rewrite" }
  | { type: "source"; value: string }
  | { type: "html"; patch: Partial<HtmlLayoutOptions> }
  | { type: "capture"; mode: string };

export function reduceForm(s: StartForm, e: FormEvent): StartForm {
  switch (e.type) {
    case "intent":
      return { ...s, intent: e.value };
    case "dropped": {
      const added = e.ids.filter((x): x is string => typeof x === "string" && !s.refIds.includes(x));
      return added.length ? { ...s, refIds: [...s.refIds, ...added] } : s;
    }
    case "removeRef":
      return { ...s, refIds: s.refIds.filter((x) => x !== e.id) };
    case "project":
      return { ...s, projectId: e.id, threadId: null };
    case "thread":
      return { ...s, threadId: e.id };
    case "projectsRead":
      return !s.projectId && e.ids.length ? { ...s, projectId: e.ids[0] } : s;
    case "threadsRead":
      // A thread no longer there (archived, another project's) gives way too.
      if (!s.threadId || (s.threadId !== "new" && !e.ids.includes(s.threadId))) return { ...s, threadId: e.ids[0] ?? "new" };
      return s;
    case "ratio":
      return { ...s, ratio: e.value };
    case "profile":
      return { ...s, profileId: e.id };
    case "mode":
      return { ...s, mode: e.value };
    case "source":
      return { ...s, source: e.value };
    case "html":
      return { ...s, html: { ...s.html, ...e.patch } };
    case "capture": {
      // Slices come with a height and an overlap; the other modes with none.
      const h = s.html;
      const html =
        e.mode === "full_page_and_slices"
          ? { ...h, captureMode: e.mode, sliceHeight: h.sliceHeight ?? 1200, overlap: h.overlap ?? 0 }
          : { ...h, captureMode: e.mode, sliceHeight: null, overlap: null };
      return { ...s, html };
    }
  }
}

// The token by which the intent mentions a reference: its name without
// extension and spaces.
export function tokenOf(a: Pick<AssetRecord, "name"> | undefined, index: number): string {
  const base = (a?.name ?? "").replace(/\.[^.]+$/, "").replace(/[\s@]+/g, "");
  return base || `参考${index + 1}`;
}

// "@token " put into the intent at the caret; the caret after it.
export function mention(intent: string, at: number, token: string): { intent: string; caret: number } {
  const word = `@${token} `;
  return { intent: intent.slice(0, at) + word + intent.slice(at), caret: at + word.length };
}

// The ids a drag from the library carries; null for anything else.
export function droppedIds(raw: string): unknown[] | null {
  try {
    const ids = JSON.parse(raw) as unknown;
    return Array.isArray(ids) ? ids : null;
  } catch {
    return null;
  }
}

// Every reference has its token here.
export type FormDraft = Omit<StartDraft, "references"> & { references: { assetId: string; token: string }[] };

export function draftOf(s: StartForm, assets: ReadonlyMap<string, Pick<AssetRecord, "name">>): FormDraft {
  const references = s.refIds.map((id, i) => ({ assetId: id, token: tokenOf(assets.get(id), i) }));
  return {
    intent: s.intent,
    references,
    projectId: s.projectId,
    threadId: s.threadId,
    ratio: s.ratio,
    visualProfileId: s.profileId,
    mode: s.mode,
    html: s.html,
    rewriteSource: s.source,
  };
}
