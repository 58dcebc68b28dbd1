// Runs of the local agent worker as the commands answer them. The program
// stores the worker's checkpoint as it is; only a few members are read here.
import type { LocalAgentRun } from "../../bridge";

export interface RunView {
  goal: string | null;
  records: string[];
  modelTurnCount: number;
  generateAttemptCount: number;
  spentCredits: number;
}

// The statuses the rest of the system treats as finished.
export function isFinished(status: string): boolean {
  return status === "succeeded" || status === "failed" || status === "cancelled";
}

function count(v: unknown): number {
  return typeof v === "number" && Number.isFinite(v) ? v : 0;
}

// One line per checkpoint record: its own summary or message when it has
// one, else its kind, else the record as JSON.
function recordLine(r: unknown): string {
  if (typeof r === "string") return r;
  if (r && typeof r === "object") {
    const o = r as Record<string, unknown>;
    for (const k of ["summary", "message", "text", "note"]) if (typeof o[k] === "string" && o[k]) return o[k] as string;
    const kind = ["type", "kind", "phase"].map((k) => o[k]).find((x) => typeof x === "string");
    if (typeof kind === "string") return kind;
  }
  return JSON.stringify(r);
}

export function readRun(run: LocalAgentRun): RunView {
  const c = run.checkpoint && typeof run.checkpoint === "object" && !Array.isArray(run.checkpoint) ? (run.checkpoint as Record<string, unknown>) : {};
  const input = c.input && typeof c.input === "object" ? (c.input as Record<string, unknown>) : {};
  return {
    goal: typeof input.goal === "string" ? input.goal : null,
    records: Array.isArray(c.records) ? c.records.map(recordLine) : [],
    modelTurnCount: count(c.modelTurnCount),
    generateAttemptCount: count(c.generateAttemptCount),
    spentCredits: count(c.spentCredits),
  };
}

const IMAGE = /\.(png|jpe?g|webp|gif)$/i;

// Absolute paths of pictures anywhere in a checkpoint (what the worker
// generated or looked at), each once, in the order met.
export function imagePathsIn(v: unknown, out: string[] = [], depth = 0): string[] {
  if (depth > 12) return out;
  if (typeof v === "string") {
    if (v.startsWith("/") && IMAGE.test(v) && !out.includes(v)) out.push(v);
  } else if (Array.isArray(v)) {
    for (const x of v) imagePathsIn(x, out, depth + 1);
  } else if (v && typeof v === "object") {
    for (const x of Object.values(v)) imagePathsIn(x, out, depth + 1);
  }
  return out;
}
