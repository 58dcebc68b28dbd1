// The outside browser's choice of files to register, the run that registers
// them and what the last run or folder dialog came to.
import type { IndexOutcome } from "./outside";

export interface ChoiceState {
  chosen: ReadonlySet<string>;
  outcome: IndexOutcome | null;
  busy: boolean;
}

export type ChoiceAction =
  // Another folder: nothing chosen there yet, and the last outcome was told of another.
  | { type: "left" }
  | { type: "toggle"; path: string }
  | { type: "start" }
  | { type: "done"; outcome: IndexOutcome }
  // The folder dialog failed: told as an outcome, the choice kept.
  | { type: "failed"; name: string; error: string };

export const initialChoice: ChoiceState = { chosen: new Set(), outcome: null, busy: false };

export function reduceChoice(s: ChoiceState, a: ChoiceAction): ChoiceState {
  switch (a.type) {
    case "left":
      return { ...s, chosen: new Set(), outcome: null };
    case "toggle": {
      const chosen = new Set(s.chosen);
      if (chosen.has(a.path)) chosen.delete(a.path);
      else chosen.add(a.path);
      return { ...s, chosen };
    }
    case "start":
      return { ...s, busy: true };
    case "done":
      return { chosen: new Set(), outcome: a.outcome, busy: false };
    case "failed":
      return { ...s, outcome: { ids: [], failures: [{ name: a.name, error: a.error }] } };
  }
}

// Registering may start with something chosen and no run under way.
export function mayIndex(s: ChoiceState): boolean {
  return s.chosen.size > 0 && !s.busy;
}
