// What a generation request may hold, per provider, and the request that the
// composer sends.

export type ProviderId = "codex" | "jimeng" | "lumenarch-cloud" | "images-api";

export interface ProviderInfo {
  id: ProviderId;
  // Images one request may ask for.
  maxCount: number;
  // Reference images one request may carry.
  maxRefs: number;
  // Runs as a job of the job system (progress events, the job list).
  job: boolean;
}

export const PROVIDERS: ProviderInfo[] = [
  { id: "lumenarch-cloud", maxCount: 4, maxRefs: 10, job: true },
  { id: "codex", maxCount: 1, maxRefs: 10, job: true },
  { id: "jimeng", maxCount: 4, maxRefs: 10, job: true },
  { id: "images-api", maxCount: 4, maxRefs: 16, job: false },
];

export function provider(id: string): ProviderInfo {
  return PROVIDERS.find((p) => p.id === id) ?? PROVIDERS[1];
}

export const RATIOS = ["", "1:1", "3:4", "4:3", "2:3", "3:2", "16:9", "9:16"] as const;

// The images interface takes a size instead of a ratio.
export const SIZES = ["1024x1024", "1024x1536", "1536x1024"] as const;

export type Readiness = "ready" | "not_installed" | "not_signed_in" | "unavailable" | "checking" | "unknown";

export interface SetupStatus {
  ok: boolean;
  reason: string;
}

export interface AuthSnapshot {
  cloud_available: boolean;
  logged_in: boolean;
  reason: string | null;
}

// The state of a command-line tool from its health answer: the tools say
// "not found" in their reason when they are missing.
export function toolReadiness(s: SetupStatus | undefined): Readiness {
  if (!s) return "checking";
  if (s.ok) return "ready";
  return /未检测到|未安装|not found|未找到/.test(s.reason) ? "not_installed" : "not_signed_in";
}

export function cloudReadiness(a: AuthSnapshot | undefined): Readiness {
  if (!a) return "checking";
  if (!a.cloud_available) return "unavailable";
  return a.logged_in ? "ready" : "not_signed_in";
}

export interface Reference {
  // The library file the provider reads.
  path: string;
  assetId?: string;
  // The canvas node it was picked from, if any.
  nodeId?: string;
  name: string;
}

export interface ComposerState {
  prompt: string;
  provider: ProviderId;
  ratio: string;
  size: string;
  count: number;
  references: Reference[];
}

export const EMPTY_COMPOSER: ComposerState = { prompt: "", provider: "codex", ratio: "", size: "1024x1024", count: 1, references: [] };

export type Problem =
  | { kind: "empty_prompt" }
  | { kind: "too_many_refs"; max: number }
  | { kind: "count"; max: number }
  | { kind: "not_ready"; readiness: Readiness }
  | { kind: "no_place" };

// Why the request cannot go yet, or null.
export function problem(s: ComposerState, readiness: Readiness, hasPlace: boolean): Problem | null {
  const p = provider(s.provider);
  if (!s.prompt.trim()) return { kind: "empty_prompt" };
  if (s.references.length > p.maxRefs) return { kind: "too_many_refs", max: p.maxRefs };
  if (!Number.isInteger(s.count) || s.count < 1 || s.count > p.maxCount) return { kind: "count", max: p.maxCount };
  if (readiness !== "ready" && readiness !== "unknown") return { kind: "not_ready", readiness };
  if (p.job && !hasPlace) return { kind: "no_place" };
  return null;
}

// Adding references keeps each file once, in the order picked, within the
// provider's limit; what did not fit is counted.
export function addReferences(list: Reference[], more: Reference[], max: number): { list: Reference[]; dropped: number } {
  const out = [...list];
  let dropped = 0;
  for (const r of more) {
    if (out.some((x) => x.path === r.path)) continue;
    if (out.length >= max) {
      dropped++;
      continue;
    }
    out.push(r);
  }
  return { list: out, dropped };
}

// A smaller limit after a provider change keeps the first references and
// the largest count it allows.
export function switchProvider(s: ComposerState, id: ProviderId): ComposerState {
  const p = provider(id);
  return { ...s, provider: id, count: Math.min(Math.max(1, s.count), p.maxCount), references: s.references.slice(0, p.maxRefs) };
}

export interface Place {
  projectId: string;
  threadId: string;
}

// The arguments of the job command for a request landing in a thread.
export function jobRequest(s: ComposerState, place: Place, jobId: string, retry?: { anchorNodeId?: string }) {
  const p = provider(s.provider);
  const count = Math.min(Math.max(1, s.count), p.maxCount);
  return {
    prompt: s.prompt.trim(),
    referenceImages: s.references.map((r) => r.path),
    ...(s.references.some((r) => r.nodeId) ? { referenceNodeIds: s.references.map((r) => r.nodeId ?? null) as string[] } : {}),
    ...(count > 1 ? { count } : {}),
    ...(s.ratio ? { ratio: s.ratio } : {}),
    provider: s.provider,
    projectId: place.projectId,
    threadId: place.threadId,
    jobId,
    ...(retry ? { creativeRelation: "retry" as const, ...(retry.anchorNodeId ? { retryAnchorNodeId: retry.anchorNodeId } : {}) } : {}),
  };
}

export function imagesApiRequest(s: ComposerState) {
  const count = Math.min(Math.max(1, s.count), provider("images-api").maxCount);
  return { prompt: s.prompt.trim(), referenceImages: s.references.map((r) => r.path), n: count, size: s.size };
}
