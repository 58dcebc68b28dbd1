// The undo history of a canvas: one entry per gesture, each holding the
// edits that take it back (or, once undone, that make it again). Kept per
// project for the whole run, so leaving the canvas and coming back keeps it.
import { runAll, type Op } from "./ops";

export interface Entry {
  label: string;
  back: Op[];
  // Edits of one kind on one thing (typing in a note) that follow each
  // other fold into the entry before them while it is the newest.
  key?: string;
}

const LIMIT = 200;

export class History {
  private past: Entry[] = [];
  private future: Entry[] = [];
  private listeners = new Set<() => void>();
  // A walk through the history at a time: a second Ctrl+Z waits for the first.
  private busy: Promise<unknown> = Promise.resolve();

  get canUndo(): boolean {
    return this.past.length > 0;
  }
  get canRedo(): boolean {
    return this.future.length > 0;
  }
  get size(): { past: number; future: number } {
    return { past: this.past.length, future: this.future.length };
  }

  // A gesture done: what takes it back. A new gesture drops what was undone.
  record(entry: Entry): void {
    if (entry.back.length === 0) return;
    const top = this.past.at(-1);
    if (entry.key && top?.key === entry.key) {
      // The older edits' inverses come last: they put back the first state.
      this.past[this.past.length - 1] = { ...top, back: [...entry.back, ...top.back] };
    } else {
      this.past.push(entry);
      if (this.past.length > LIMIT) this.past.shift();
    }
    this.future = [];
    this.changed();
  }

  // Ends folding: the next edit of the same thing starts an entry of its own.
  seal(): void {
    const top = this.past.at(-1);
    if (top?.key) this.past[this.past.length - 1] = { ...top, key: undefined };
  }

  undo(): Promise<unknown> {
    return this.walk(this.past, this.future);
  }
  redo(): Promise<unknown> {
    return this.walk(this.future, this.past);
  }

  subscribe(f: () => void): () => void {
    this.listeners.add(f);
    return () => this.listeners.delete(f);
  }

  private walk(from: Entry[], to: Entry[]): Promise<unknown> {
    const step = this.busy.then(async () => {
      const entry = from.pop();
      if (!entry) return;
      const { inverse, error } = await runAll(entry.back, true);
      // What did run is kept the other way; a refused step is told and gone.
      if (inverse.length) to.push({ label: entry.label, back: inverse });
      if (error !== undefined) {
        this.changed();
        throw error;
      }
      this.changed();
    });
    this.busy = step.catch(() => {});
    return step;
  }

  private changed(): void {
    for (const f of [...this.listeners]) f();
  }
}

const histories = new Map<string, History>();

export function historyOf(projectId: string): History {
  let h = histories.get(projectId);
  if (!h) histories.set(projectId, (h = new History()));
  return h;
}
