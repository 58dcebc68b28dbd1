// Machines whose state outlives the page that shows them: an installation
// or a sign-in goes on while the user looks at another screen, and the page
// finds it where it is when it comes back.
import { useSyncExternalStore } from "react";

export interface MachineStore<S, A> {
  get(): S;
  dispatch(a: A): void;
  subscribe(f: () => void): () => void;
}

const all = new Set<{ reset(): void }>();

export function machineStore<S, A>(step: (s: S, a: A) => S, initial: S): MachineStore<S, A> {
  let state = initial;
  const subs = new Set<() => void>();
  const notify = () => subs.forEach((f) => f());
  all.add({ reset: () => ((state = initial), notify()) });
  return {
    get: () => state,
    dispatch: (a) => {
      const next = step(state, a);
      if (next !== state) {
        state = next;
        notify();
      }
    },
    subscribe: (f) => {
      subs.add(f);
      return () => subs.delete(f);
    },
  };
}

export function useMachine<S, A>(store: MachineStore<S, A>): [S, (a: A) => void] {
  return [useSyncExternalStore(store.subscribe, store.get), store.dispatch];
}

// Every machine back at its start (tests begin each case there).
export function resetMachines(): void {
  all.forEach((m) => m.reset());
}
