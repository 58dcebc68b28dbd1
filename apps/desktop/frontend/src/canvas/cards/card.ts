// A workflow card handed to a local agent: what is stored with its canvas
// node, and what the card shows from the result the back end reads for it.
//
// A card is a prompt node of the canvas whose provider is AGENT_CARD. Its
// payload is written once, when the request was delivered: a request id is
// used once, so a card never changes what it asked; running it again makes a
// new card (in the same agent session).

export const AGENT_CARD = "agent-card";
export const CARD_TYPE = "agent-card";

export type Transport = "local-qv" | "codex-cli";
export type Purpose = "text-edit" | "planning" | "planning-v2" | "agent-text";
export const PURPOSES: Purpose[] = ["agent-text", "text-edit", "planning", "planning-v2"];
// The providers a card can lock for the images its agent asks for.
export const CARD_PROVIDERS = ["codex", "jimeng"] as const;

export interface CardSpec {
  requestId: string;
  instruction: string;
  source: string;
  purpose: Purpose;
  transport: Transport;
  imageProvider: string | null;
  isolatedSession: boolean;
  // Reference images as the agent got them: absolute paths with their names.
  images: { path: string; name: string }[];
  // The card node the agent session belongs to (a UUID): the card itself, or
  // the card it was run again from.
  sessionNodeId: string;
  // The delivery notice the start answered.
  delivered: boolean;
  notice: string | null;
  sessionTitle: string | null;
  path: string;
}

function uuid(): string {
  const c = globalThis.crypto;
  if (typeof c?.randomUUID === "function") return c.randomUUID();
  const b = new Uint8Array(16);
  c.getRandomValues(b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

export function newUuid(): string {
  return uuid();
}

// 13 digits of milliseconds, "-", a UUID: the form the back end checks.
export function newRequestId(now = Date.now()): string {
  return `${String(Math.max(0, Math.floor(now))).padStart(13, "0").slice(-13)}-${uuid()}`;
}

const REQUEST_ID = /^\d{13}-[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/;
export function isRequestId(id: string): boolean {
  return REQUEST_ID.test(id);
}

const UUID = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/;
const ULID = /^[0-9A-HJKMNP-TVW-Za-hjkmnp-tv-z]{26}$/;
const CROCKFORD = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

function asUuid(bytes: number[]): string {
  const h = bytes.map((x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

// The agent session of a card is keyed by UUIDs, while projects here are
// named by ULIDs: a ULID is 128 bits as well and is written out as the UUID
// of the same bits, so one project keeps one key. Any other id is hashed to
// a stable UUID of its own.
export function scopeProjectId(id: string): string {
  if (UUID.test(id)) return id;
  if (ULID.test(id)) {
    let n = 0n;
    for (const c of id.toUpperCase()) n = (n << 5n) | BigInt(CROCKFORD.indexOf(c));
    const bytes: number[] = [];
    for (let i = 15; i >= 0; i--) bytes.push(Number((n >> BigInt(8 * i)) & 0xffn));
    return asUuid(bytes);
  }
  // Two FNV-1a passes with different seeds over the UTF-16 units.
  const out: number[] = [];
  for (const seed of [0x811c9dc5, 0x01000193, 0x9e3779b9, 0x85ebca6b]) {
    let h = seed >>> 0;
    for (let i = 0; i < id.length; i++) h = Math.imul(h ^ id.charCodeAt(i), 0x01000193) >>> 0;
    out.push(h >>> 24, (h >>> 16) & 0xff, (h >>> 8) & 0xff, h & 0xff);
  }
  out[6] = (out[6] & 0x0f) | 0x50;
  out[8] = (out[8] & 0x3f) | 0x80;
  return asUuid(out);
}

// Which transports a task may go by: the Codex tool takes only the general
// agent task.
export function transportsFor(p: Purpose): Transport[] {
  return p === "agent-text" ? ["local-qv", "codex-cli"] : ["local-qv"];
}

// The transport a task goes by: the one chosen when it may, else the local service.
export function transportOf(p: Purpose, chosen: Transport): Transport {
  return transportsFor(p).includes(chosen) ? chosen : "local-qv";
}

// The start command's arguments for a card not yet delivered.
export function startArgs(spec: Omit<CardSpec, "delivered" | "notice" | "sessionTitle" | "path">, projectId: string) {
  return {
    requestId: spec.requestId,
    instruction: spec.instruction,
    source: spec.source,
    ...(spec.purpose !== "text-edit" ? { purpose: spec.purpose } : {}),
    ...(spec.purpose === "agent-text" && spec.images.length ? { images: spec.images.map((i) => i.path) } : {}),
    sessionScope: { projectId: scopeProjectId(projectId), nodeId: spec.sessionNodeId },
    ...(spec.purpose === "agent-text" && spec.imageProvider ? { imageProvider: spec.imageProvider } : {}),
    transport: spec.transport,
    ...(spec.transport === "codex-cli" ? { isolatedSession: spec.isolatedSession } : {}),
  };
}

// The card's node payload: the instruction as the prompt node's text, the
// request id as its session, the rest of the card as its applied prompt.
export function cardPayload(spec: CardSpec): string {
  const { instruction, requestId, ...rest } = spec;
  return JSON.stringify({
    schema_version: 1,
    text: instruction,
    provider: AGENT_CARD,
    provider_session_id: requestId,
    applied_prompt: JSON.stringify(rest),
    status: spec.delivered ? "running" : "pending",
  });
}

export function isCardPayload(p: Record<string, unknown>): boolean {
  return p.provider === AGENT_CARD && typeof p.provider_session_id === "string";
}

// The card back from a stored payload, or null when it is not one (or was
// written by something else and cannot be read).
export function readCard(p: Record<string, unknown>): CardSpec | null {
  if (!isCardPayload(p)) return null;
  const requestId = p.provider_session_id as string;
  if (!isRequestId(requestId)) return null;
  let rest: Record<string, unknown> = {};
  try {
    const v = JSON.parse(String(p.applied_prompt ?? "{}"));
    if (v && typeof v === "object" && !Array.isArray(v)) rest = v;
  } catch {
    return null;
  }
  const purpose = PURPOSES.includes(rest.purpose as Purpose) ? (rest.purpose as Purpose) : "text-edit";
  const transport: Transport = rest.transport === "codex-cli" ? "codex-cli" : "local-qv";
  const images = Array.isArray(rest.images)
    ? rest.images.filter((i): i is { path: string; name: string } => !!i && typeof i.path === "string").map((i) => ({ path: i.path, name: String(i.name ?? "") }))
    : [];
  return {
    requestId,
    instruction: typeof p.text === "string" ? p.text : "",
    source: typeof rest.source === "string" ? rest.source : "",
    purpose,
    transport,
    imageProvider: typeof rest.imageProvider === "string" ? rest.imageProvider : null,
    isolatedSession: rest.isolatedSession === true,
    images,
    sessionNodeId: typeof rest.sessionNodeId === "string" ? rest.sessionNodeId : "",
    delivered: rest.delivered === true,
    notice: typeof rest.notice === "string" ? rest.notice : null,
    sessionTitle: typeof rest.sessionTitle === "string" ? rest.sessionTitle : null,
    path: typeof rest.path === "string" ? rest.path : "",
  };
}

// What a card shows, from the result command's answer.
export type CardPhase =
  | "undelivered" // the agent never got the request
  | "waiting" // delivered; no result yet
  | "proposal" // a draft of the two-phase plan, to be checked
  | "commit" // the agent committed a checked draft
  | "done"
  | "failed"
  | "interrupted"; // the run ended without a record; nothing was resent

export interface CardTable {
  title: string | null;
  columns: string[];
  rows: string[][];
}

export interface CardView {
  phase: CardPhase;
  text: string | null;
  table: CardTable | null;
  images: string[];
  error: string | null;
  revision: number | null;
  digest: string | null;
}

const EMPTY: Omit<CardView, "phase"> = { text: null, table: null, images: [], error: null, revision: null, digest: null };

export function viewOf(result: unknown, delivered: boolean): CardView {
  if (result == null || typeof result !== "object" || Array.isArray(result)) return { ...EMPTY, phase: delivered ? "waiting" : "undelivered" };
  const r = result as Record<string, unknown>;
  if (typeof r.error === "string") return { ...EMPTY, phase: r.submissionUnknown === true ? "interrupted" : "failed", error: r.error };
  const text = typeof r.text === "string" ? r.text : null;
  if (r.schemaVersion === 2) {
    const revision = typeof r.revision === "number" ? r.revision : null;
    const phase = r.phase === "commit" ? "commit" : "proposal";
    return { ...EMPTY, phase, text, revision, digest: typeof r.digest === "string" ? r.digest : null };
  }
  const images = Array.isArray(r.images) ? r.images.filter((x): x is string => typeof x === "string") : [];
  return { ...EMPTY, phase: "done", text, table: text ? tableOf(text) : null, images };
}

// Phases after which nothing more comes from the agent for this request.
export function isFinal(v: CardView, commitChecked: boolean): boolean {
  return v.phase === "done" || v.phase === "failed" || v.phase === "interrupted" || (v.phase === "commit" && commitChecked);
}

// What the card says of itself: a committed plan counts as done once the
// back end confirmed it matches the check (`commitChecked`: true, or the
// text of its refusal); `loaded`, the result was read at least once.
export function cardState(view: CardView, loaded: boolean, commitChecked: boolean | string, delivered: boolean): { phase: CardPhase; final: boolean; running: boolean } {
  const final = loaded && isFinal(view, commitChecked === true);
  const phase = commitChecked === true && view.phase === "commit" ? "done" : view.phase;
  const running = !final && delivered && (phase === "waiting" || phase === "proposal" || phase === "commit");
  return { phase, final, running };
}

// A table the agent returned in the agreed JSON form; null for any other text.
export function tableOf(text: string): CardTable | null {
  const t = text.trim();
  if (!t.startsWith("{")) return null;
  try {
    const v = JSON.parse(t);
    if (!v || v.format !== "lumenarch-table" || !Array.isArray(v.columns) || !Array.isArray(v.rows)) return null;
    if (!v.columns.every((c: unknown) => typeof c === "string")) return null;
    const n = v.columns.length;
    if (n === 0 || !v.rows.every((r: unknown) => Array.isArray(r) && r.length === n && r.every((c) => typeof c === "string"))) return null;
    return { title: typeof v.title === "string" && v.title ? v.title : null, columns: v.columns, rows: v.rows };
  } catch {
    return null;
  }
}

// What the user checks a plan draft against before the agent may commit it:
// the text must be the serialised plan, an object with its nodes. Null when
// it passes, else the reason the agent gets back.
export function planProblem(text: string): string | null {
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return "方案 text 不是有效的 JSON";
  }
  if (!v || typeof v !== "object" || Array.isArray(v)) return "方案须为 JSON 对象";
  const o = v as Record<string, unknown>;
  if (o.schemaVersion !== 2) return "方案须声明 schemaVersion 2";
  if (typeof o.summary !== "string" || !o.summary.trim()) return "方案缺少 summary";
  if (!Array.isArray(o.nodes) || o.nodes.length === 0) return "方案缺少 nodes";
  if (!Array.isArray(o.outputs)) return "方案缺少 outputs";
  return null;
}

interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
}

// Where a new card goes: at the wanted point, or below whatever visible node
// is already there, so that cards started one after another do not pile up.
export function freeSpot(at: { x: number; y: number }, size: { width: number; height: number }, nodes: (Box & { hiddenAt?: number | null })[], gap = 40): { x: number; y: number } {
  const spot = { x: Math.round(at.x), y: Math.round(at.y) };
  const shown = nodes.filter((n) => n.hiddenAt == null);
  for (let i = 0; i < 200; i++) {
    const hit = shown.find((n) => spot.x < n.x + n.width && n.x < spot.x + size.width && spot.y < n.y + n.height && n.y < spot.y + size.height);
    if (!hit) return spot;
    spot.y = Math.round(hit.y + hit.height + gap);
  }
  return spot;
}
