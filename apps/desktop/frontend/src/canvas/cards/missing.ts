// What the local agent worker lacks, in a designer's words and with where
// to get it; the program's own words stay beside it as the detail.
import { m } from "../../messages";

export interface Missing {
  kind: "notFound" | "noConfig" | "devOnly" | "other";
  what: string;
  how: string;
  detail: string | null;
}

// `error` is the health check's refusal; `ready` its answer otherwise
// (false: found, but without its configuration).
export function workerMissing(error: string | null, ready: boolean | undefined): Missing | null {
  const w = m.agentCards.workerMissing;
  if (error == null) {
    if (ready !== false) return null;
    return { kind: "noConfig", what: w.noConfig, how: w.noConfigHow, detail: m.agentCards.workerHealth.noConfig };
  }
  if (/agent-worker|LUMENARCH_AGENT_WORKER_DIR/.test(error)) return { kind: "notFound", what: w.notFound, how: w.notFoundHow, detail: error };
  if (/开发构建/.test(error)) return { kind: "devOnly", what: w.devOnly, how: w.devOnlyHow, detail: error };
  return { kind: "other", what: w.other, how: w.otherHow, detail: error };
}
