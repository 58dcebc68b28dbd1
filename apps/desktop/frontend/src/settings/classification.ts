// Local classification as the interface sees it: the status of the back
// end's one run (install or classification) and what the pack part of the
// page makes of it.
import type { ClassificationLabelItem, LocalClassificationStatus, LocalLabel } from "../bridge";

// Here rather than in the page's data module, so the event table can name
// them without importing the page's calls.
export const classificationKeys = {
  status: ["local_classification_status"] as const,
  labels: ["local_classification_labels"] as const,
};

export type ClassifiedItem = ClassificationLabelItem;
export type ClassificationStatus = LocalClassificationStatus;
export type { LocalLabel };

// A progress event carries the run's status; what only the status query
// knows (platform, pack, switch, vector model) stays from the last query.
export function mergeProgress(known: ClassificationStatus | undefined, event: ClassificationStatus): ClassificationStatus {
  if (!known) return event;
  return {
    ...event,
    supported: known.supported,
    installed: known.installed,
    enabled: known.enabled,
    vector_supported: known.vector_supported,
    vector_installed: known.vector_installed,
    download_total: event.download_total || known.download_total,
  };
}

// What the model pack part of the page shows. `installRun` says whether the
// run the status describes is an install run.
export type PackView =
  | { kind: "unsupported" }
  | { kind: "installed" }
  | { kind: "missing"; size: number }
  | { kind: "installing"; done: number; total: number; message: string; stopping: boolean }
  | { kind: "refused"; message: string; size: number }
  | { kind: "failed"; message: string; size: number }
  | { kind: "stopped"; message: string; size: number };

// The refusal of a download whose file has no digest built in.
export function isDigestRefusal(message: string): boolean {
  return message.includes("的固定校验值");
}

export function packView(s: ClassificationStatus, installRun: boolean, stopAsked: boolean): PackView {
  if (installRun && s.busy)
    return { kind: "installing", done: s.download_done, total: s.download_total, message: s.message, stopping: stopAsked };
  if (!s.supported) return { kind: "unsupported" };
  if (s.installed) return { kind: "installed" };
  const size = s.download_total;
  if (installRun && s.phase === "error")
    return isDigestRefusal(s.message) ? { kind: "refused", message: s.message, size } : { kind: "failed", message: s.message, size };
  if (installRun && s.phase === "stopped") return { kind: "stopped", message: s.message, size };
  return { kind: "missing", size };
}

// The share of the current file downloaded, 0–1, or null when unknown.
export function downloadShare(v: PackView): number | null {
  if (v.kind !== "installing" || v.total <= 0) return null;
  return Math.min(1, v.done / v.total);
}

// Which kind of run the status describes. The status does not say; the
// page knows it from what it started, or from a download seen on opening.
// Kept across visits of the page.
export class RunKind {
  private install = false;

  get installRun(): boolean {
    return this.install;
  }

  installStarted(): void {
    this.install = true;
  }

  installRefused(): void {
    this.install = false;
  }

  classificationStarted(): void {
    this.install = false;
  }

  // A pack download with nothing to classify yet is an install run.
  observe(s: ClassificationStatus | undefined): void {
    if (s?.busy && s.phase === "downloading" && !s.installed && s.total === 0) this.install = true;
  }
}
