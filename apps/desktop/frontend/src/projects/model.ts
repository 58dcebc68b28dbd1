// The deletion dialog's editing state: the chosen mode, the typed name and
// the run of the deletion.
import type { MenuItem } from "../ui/ContextMenu";
import { canConfirm, deletePlan, type DeleteImpact, type DeleteMode, type DeletePlan, type Project } from "./data";

export interface DeleteState {
  mode: DeleteMode;
  typed: string;
  error: string | null;
  working: boolean;
}

export type DeleteAction =
  | { type: "mode"; mode: DeleteMode }
  | { type: "typed"; text: string }
  | { type: "start" }
  | { type: "failed"; error: string }
  | { type: "settled" };

export const initialDelete: DeleteState = { mode: "keep", typed: "", error: null, working: false };

export function reduceDelete(s: DeleteState, a: DeleteAction): DeleteState {
  switch (a.type) {
    case "mode":
      return { ...s, mode: a.mode };
    case "typed":
      return { ...s, typed: a.text };
    // A new try clears the last one's error.
    case "start":
      return { ...s, working: true, error: null };
    case "failed":
      return { ...s, error: a.error };
    case "settled":
      return { ...s, working: false };
  }
}

export function planOf(s: DeleteState, impact: DeleteImpact | undefined): DeletePlan | null {
  return impact ? deletePlan(impact, s.mode) : null;
}

// The deletion may start once the plan is read, none runs and the plan allows it.
export function mayDelete(s: DeleteState, plan: DeletePlan | null, name: string): boolean {
  return !!plan && !s.working && canConfirm(plan, s.typed, name);
}

// The member picked or unpicked, as a new set.
export function toggled(chosen: ReadonlySet<string>, id: string): Set<string> {
  const next = new Set(chosen);
  if (next.has(id)) next.delete(id);
  else next.add(id);
  return next;
}

// The list's own state: the line that tells how the last change went,
// whether one runs, the dialog or menu open, and the project made active
// from here.
export interface Notice {
  text: string;
  error?: boolean;
}

export interface Naming {
  title: string;
  initial: string;
  submit(v: string): void;
}

export interface ListState {
  notice: Notice | null;
  busy: boolean;
  naming: Naming | null;
  deleting: Project | null;
  members: Project | null;
  menu: { x: number; y: number; items: MenuItem[] } | null;
  active: string | null;
}

export type ListAction =
  | { type: "start" }
  // A run's end; its notice, if it has one, replaces the shown one.
  | { type: "end"; notice?: Notice }
  | { type: "notice"; notice: Notice | null }
  | { type: "naming"; naming: Naming | null }
  | { type: "deleting"; project: Project | null }
  | { type: "deleted"; text: string }
  | { type: "members"; project: Project | null }
  | { type: "menu"; menu: ListState["menu"] }
  | { type: "active"; id: string };

export const initialList: ListState = { notice: null, busy: false, naming: null, deleting: null, members: null, menu: null, active: null };

export function reduceList(s: ListState, a: ListAction): ListState {
  switch (a.type) {
    case "start":
      return { ...s, busy: true };
    case "end":
      return { ...s, busy: false, notice: a.notice ?? s.notice };
    case "notice":
      return { ...s, notice: a.notice };
    case "naming":
      return { ...s, naming: a.naming };
    case "deleting":
      return { ...s, deleting: a.project };
    case "deleted":
      return { ...s, deleting: null, notice: { text: a.text } };
    case "members":
      return { ...s, members: a.project };
    case "menu":
      return { ...s, menu: a.menu };
    case "active":
      return { ...s, active: a.id };
  }
}

// One change of the list: its text, or its failure as the back end gives
// it, is told; `settled` runs whichever way it ends.
export async function runChange(
  dispatch: (a: ListAction) => void,
  work: () => Promise<string | void>,
  errorText: (e: unknown) => string,
  settled: () => void,
): Promise<void> {
  dispatch({ type: "start" });
  try {
    const text = await work();
    dispatch({ type: "end", notice: text ? { text } : undefined });
  } catch (e) {
    dispatch({ type: "end", notice: { text: errorText(e), error: true } });
  } finally {
    settled();
  }
}
