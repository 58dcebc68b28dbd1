// What a bug report needs to know of this installation, read from the
// shell and the back end, and the text a person copies into it.
import { useQuery } from "@tanstack/react-query";
import { invoke, invokeShell } from "../bridge";
import { m } from "../messages";

export const diagnosticsKeys = {
  all: ["diagnostics"] as const,
  facts: ["diagnostics", "facts"] as const,
};

// Each fact is its value or the error text that came instead.
export type Fact = { ok: true; value: string } | { ok: false; error: string };

export interface Facts {
  version: Fact;
  libraryRoot: Fact;
  health: Fact;
  ping: Fact;
}

export interface Health {
  tables: number;
  fts5: boolean;
  queued: number;
}

// The back end's one line, "tables=N | fts5=true | queued_tasks=N"; null
// when it says something else, which is then shown as it stands.
export function parseHealth(line: string): Health | null {
  const hit = /^tables=(\d+) \| fts5=(true|false) \| queued_tasks=(\d+)$/.exec(line.trim());
  return hit ? { tables: Number(hit[1]), fts5: hit[2] === "true", queued: Number(hit[3]) } : null;
}

const fact = async (read: () => Promise<unknown>): Promise<Fact> => {
  try {
    return { ok: true, value: String(await read()) };
  } catch (e) {
    return { ok: false, error: e instanceof Error ? e.message : String(e) };
  }
};

export async function readFacts(): Promise<Facts> {
  const [version, libraryRoot, health, ping] = await Promise.all([
    fact(() => invokeShell<string>("app.version")),
    fact(() => invoke("library_root")),
    fact(() => invoke("db_health")),
    fact(() => invoke("ping", { name: "diagnostics" })),
  ]);
  return { version, libraryRoot, health, ping };
}

export function useFacts() {
  return useQuery({ queryKey: diagnosticsKeys.facts, queryFn: readFacts });
}

const shown = (f: Fact) => (f.ok ? f.value : `${m.diagnostics.failed}: ${f.error}`);

// One fact a line, as labelled on the page.
export function reportText(f: Facts, userAgent = ""): string {
  const t = m.diagnostics;
  const lines = [`${t.version}: ${shown(f.version)}`, `${t.libraryRoot}: ${shown(f.libraryRoot)}`];
  const h = f.health.ok ? parseHealth(f.health.value) : null;
  if (h) lines.push(`${t.tables}: ${h.tables}`, `${t.fts5}: ${h.fts5 ? t.yes : t.no}`, `${t.queued}: ${h.queued}`);
  else lines.push(`${t.health}: ${shown(f.health)}`);
  lines.push(`${t.ping}: ${f.ping.ok ? t.answered(f.ping.value) : shown(f.ping)}`);
  if (userAgent) lines.push(`${t.engine}: ${userAgent}`);
  return lines.join("\n") + "\n";
}
