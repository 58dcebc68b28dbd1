// What the editor waits for from the cloud: the request kept in the
// workspace (so it is found again after a restart) and the job being polled.
// At most one job runs; its end clears both.
import type { Job } from "./data";
import type { SplitPending, TextPending } from "./model";

export interface Waiting {
  split: SplitPending | null;
  text: TextPending | null;
  job: Job | null;
}

export type WaitingAction =
  | { type: "opened"; split: SplitPending | null; text: TextPending | null; job: Job | null }
  | { type: "keptSplit"; pending: SplitPending }
  | { type: "keptText"; pending: TextPending }
  | { type: "running"; job: Job }
  | { type: "status"; status: string }
  | { type: "ended" };

export const idle: Waiting = { split: null, text: null, job: null };

export function waiting(w: Waiting, a: WaitingAction): Waiting {
  switch (a.type) {
    case "opened":
      return { split: a.split, text: a.text, job: a.job };
    case "keptSplit":
      return { ...w, split: a.pending };
    case "keptText":
      return { ...w, text: a.pending };
    case "running":
      return { ...w, job: a.job };
    case "status":
      // Only a split reports how far it got.
      return w.job && w.job.kind === "split" ? { ...w, job: { ...w.job, status: a.status } } : w;
    case "ended":
      return idle;
  }
}

// The status line: work in hand first, then the running job, then the last
// notice, then whether edits wait to be saved.
export function statusLine(
  s: { busy: string | null; job: Job | null; notice: string | null; dirty: boolean },
  t: { splitting(status: string): string; reading: string; unsaved: string },
): string {
  if (s.busy !== null) return s.busy;
  if (s.job) return s.job.kind === "split" ? t.splitting(s.job.status) : t.reading;
  return s.notice ?? (s.dirty ? t.unsaved : "");
}
