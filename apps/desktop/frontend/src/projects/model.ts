// The deletion dialog's editing state: the chosen mode, the typed name and
// the run of the deletion.
import { canConfirm, deletePlan, type DeleteImpact, type DeleteMode, type DeletePlan } from "./data";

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
