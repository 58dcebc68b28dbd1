// Moving the library to another folder: the copy runs in the back end and
// reports its stages; on success the program restarts on the new folder.
// The rules of the move's target and progress; its calls are in
// location-data.ts.
import type { EventPayloads } from "../bridge";
import { m } from "../messages";

export type MigrateProgress = EventPayloads["library://migrate-progress"];

export type Relocation =
  | { phase: "idle" }
  | { phase: "running"; target: string; stage: string; done: number; total: number }
  | { phase: "moved"; target: string }
  | { phase: "failed"; target: string; error: string };

// The folder a typed or picked path names, checked before anything is
// asked of the back end: only a full path is taken, so the person sees the
// very folder the library goes to. "." and ".." are resolved as written,
// without looking at the disk, as the back end resolves them.
export function relocationTarget(text: string): { path: string } | { error: string } {
  const t = m.prefs.location;
  const typed = text.trim();
  if (!typed) return { error: t.emptyTarget };
  if (!typed.startsWith("/")) return { error: t.relativeTarget(typed) };
  const parts: string[] = [];
  for (const part of typed.split("/")) {
    if (part === "" || part === ".") continue;
    if (part === "..") parts.pop();
    else parts.push(part);
  }
  return { path: "/" + parts.join("/") };
}

// The folder typed for the move and its check: the full path awaiting the
// person's yes, or why the text was refused.
export interface TargetForm {
  text: string;
  confirming: string | null;
  error?: string;
}

export type TargetAction =
  | { type: "typed"; text: string }
  | { type: "picked"; path: string }
  | { type: "ask" }
  | { type: "cancel" };

export const emptyTarget: TargetForm = { text: "", confirming: null };

export function targetStep(s: TargetForm, a: TargetAction): TargetForm {
  switch (a.type) {
    // Typing again takes back the check of what was there.
    case "typed":
      return { text: a.text, confirming: null, error: undefined };
    case "picked":
      return { ...s, text: a.path };
    case "ask": {
      const checked = relocationTarget(s.text);
      return "error" in checked ? { ...s, error: checked.error, confirming: null } : { ...s, error: undefined, confirming: checked.path };
    }
    case "cancel":
      return { ...s, confirming: null };
  }
}

// "copy" counts files of the folder whose stage came last.
export function relocationStep(state: Relocation, p: MigrateProgress): Relocation {
  if (state.phase !== "running") return state;
  if (p.stage === "copy") return { ...state, done: p.done, total: p.total };
  return { ...state, stage: p.stage, done: 0, total: 0 };
}

// The share of the work done, 0–1, or null while it cannot be told.
export function relocationShare(state: Relocation): number | null {
  if (state.phase !== "running") return state.phase === "moved" ? 1 : null;
  if (state.stage === "db") return null;
  return state.total > 0 ? state.done / state.total : null;
}
