// The calls and query keys of the canvas's workflow cards and of its local
// agent panel: delivering a card and following its result, the chat with a
// local agent, the smart-refinement runs, and what either places on the
// canvas.
import { useEffect, useRef, useState } from "react";
import { useQuery, type QueryClient } from "@tanstack/react-query";
import { errorText, invoke, type AgentQvDeliveryNotice, type LocalAgentRun } from "../../bridge";
import type { CanvasContext } from "../Canvas";
import { canvasKeys } from "../data";
import { readCanvas } from "../place";
import { assetPayload, assetSize, newId, promptPayload, type CanvasSnapshot, type NodeData } from "../model";
import { cardPayload, freeSpot, isFinal, newRequestId, newUuid, startArgs, transportOf, viewOf, type CardSpec } from "./card";
import type { CardDraft } from "./NewCard";
import { bridgeSettingsIO, SETTINGS_QUERY } from "../../settings/form";
import { jobArgs, jobIds, lockedProvider, PROVIDER_REFUSAL, responseFor, type Step } from "./generation";

export const cardKeys = {
  zHealth: ["agent_z_health"] as const,
  workerHealth: ["local_agent_health"] as const,
  latestRun: (assetId: string | null) => ["local_agent_latest", assetId] as const,
  result: (requestId: string) => ["agent-card", requestId, "result"] as const,
};

// The labs switches of the settings that open the local agent modes: the QV
// mode brings the workflow cards and the chat with the local service, mode Z
// the chat with Agent Z.
export interface AgentModes {
  qv: boolean;
  z: boolean;
}

export function useAgentModes(): AgentModes {
  const s = useQuery({ queryKey: SETTINGS_QUERY, queryFn: () => bridgeSettingsIO.read() });
  return { qv: s.data?.agent_qv_mode_enabled === true, z: s.data?.agent_z_mode_enabled === true };
}

export const POLL_MS = 2000;
// A card the agent never got may still be picked up by hand from the inbox;
// it is asked after less often.
export const UNDELIVERED_POLL_MS = 10000;

// Above every node of the canvas.
function topZ(snap: CanvasSnapshot | undefined): number {
  return Math.max(0, ...(snap?.nodes ?? []).map((n) => n.zIndex)) + 1;
}

// ---- the chat

export type ChatTarget = "qv" | "z";

export interface ChatMessage {
  text: string;
  images: string[];
  imageNames: string[];
  visualProfileId?: string;
}

// Whether the message reached a session, and which; what the service said
// when it did not.
export type ChatOutcome = { delivered: true; sessionTitle: string | null } | { delivered: false; notice: string };

export async function sendChat(target: ChatTarget, message: ChatMessage): Promise<ChatOutcome> {
  if (target === "z") {
    await invoke("agent_z_send", message);
    return { delivered: true, sessionTitle: null };
  }
  const n = await invoke("agent_qv_chat", message);
  return n.autoDelivered ? { delivered: true, sessionTitle: n.sessionTitle } : { delivered: false, notice: n.notice ?? "" };
}

// Agent Z says itself whether it can be reached here.
export function useZHealth(enabled: boolean) {
  return useQuery({ queryKey: cardKeys.zHealth, queryFn: () => invoke("agent_z_health"), retry: false, enabled });
}

// ---- smart refinement

export function useWorkerHealth() {
  return useQuery({ queryKey: cardKeys.workerHealth, queryFn: () => invoke("local_agent_health"), retry: false });
}

// The newest run on the asset, or null.
export function useLatestRun(assetId: string | null) {
  return useQuery({
    queryKey: cardKeys.latestRun(assetId),
    queryFn: async () => (await invoke("local_agent_latest", { assetId: assetId! })) ?? null,
    enabled: !!assetId,
    retry: false,
  });
}

// A run's answer is the newest of its asset.
export function takeRun(qc: QueryClient, r: LocalAgentRun): void {
  qc.setQueryData(cardKeys.latestRun(r.target_asset_id), r);
}

export function startRefinement(assetId: string, goal: string, projectId: string, visualProfileId: string): Promise<LocalAgentRun> {
  return invoke("local_agent_start", { assetId, goal, projectId, ...(visualProfileId ? { visualProfileId } : {}) });
}

// The tool result typed for a resume: nothing, or JSON.
export function parseToolResult(text: string): { ok: true; value?: unknown } | { ok: false } {
  if (!text.trim()) return { ok: true };
  try {
    return { ok: true, value: JSON.parse(text) };
  } catch {
    return { ok: false };
  }
}

export function resumeRun(runId: string, approval: boolean | undefined, toolResult: unknown): Promise<LocalAgentRun> {
  return invoke("local_agent_resume", {
    runId,
    ...(approval !== undefined ? { approval } : {}),
    ...(toolResult !== undefined ? { toolResult } : {}),
  });
}

// A picture of a run onto the canvas, where the view's middle is, as a
// reference; false when the library does not hold it.
export async function placeRunImage(ctx: CanvasContext, path: string): Promise<boolean> {
  const id = await invoke("local_agent_find_asset_id", { storePath: path });
  if (!id) return false;
  const [a] = await invoke("get_assets_by_ids", { assetIds: [id] });
  if (!a) return false;
  const at = ctx.centre();
  await ctx.run(() =>
    invoke("project_canvas_node_create", {
      value: { id: newId("n"), projectId: ctx.snapshot.canvas.projectId, kind: "asset", assetId: a.id, role: "reference", payloadJson: assetPayload(a.name, a.width, a.height), x: Math.round(at.x), y: Math.round(at.y), ...assetSize(a.width, a.height), zIndex: topZ(ctx.snapshot), positionLocked: false },
    }),
  );
  return true;
}

// The worker's prompt written from the user's and the references; null
// when it wrote none.
export async function compilePrompt(originalPrompt: string, references: { path: string; name: string }[]): Promise<string | null> {
  const r = await invoke("local_agent_compile_prompt", { input: { originalPrompt, references: references.map((x) => ({ path: x.path, name: x.name })) } });
  return typeof r?.prompt === "string" ? r.prompt : null;
}

// A prompt card in the view's middle, on the canvas's thread.
export async function placePrompt(ctx: CanvasContext, text: string): Promise<void> {
  const thread = await ctx.ensureThread();
  if (!thread) return;
  const at = ctx.centre();
  await ctx.run(() =>
    invoke("project_canvas_node_create", {
      value: { id: newId("n"), projectId: ctx.snapshot.canvas.projectId, threadId: thread, kind: "prompt", payloadJson: promptPayload(text), x: Math.round(at.x), y: Math.round(at.y), width: 240, height: 140, zIndex: topZ(ctx.snapshot), positionLocked: false },
    }),
  );
}

// ---- workflow cards

export const CARD_SIZE = { width: 320, height: 300 };
// What the card keeps of the source for showing; the agent got all of it.
const SOURCE_KEPT = 2000;

export type CardStart = { kind: "no-thread" } | { kind: "refused"; error: string } | { kind: "placed"; placed: boolean };

// Delivers the request and places its card with the notice the start
// answered. A refused start places nothing; `placed` is false when the
// canvas refused the card's node.
export async function startCard(ctx: CanvasContext, d: CardDraft, images: { path: string; name: string }[]): Promise<CardStart> {
  const thread = await ctx.ensureThread();
  if (!thread) return { kind: "no-thread" };
  const general = d.purpose === "agent-text";
  const sessionNodeId = d.sessionNodeId ?? newUuid();
  const base = {
    requestId: newRequestId(),
    instruction: d.instruction,
    source: d.source,
    purpose: d.purpose,
    transport: transportOf(d.purpose, d.transport),
    imageProvider: general ? d.imageProvider : null,
    isolatedSession: d.isolatedSession,
    images: general ? images : [],
    sessionNodeId,
  } satisfies Omit<CardSpec, "delivered" | "notice" | "sessionTitle" | "path">;
  let notice: AgentQvDeliveryNotice;
  try {
    notice = await invoke("agent_qv_workflow_start", startArgs(base, ctx.snapshot.canvas.projectId));
  } catch (e) {
    return { kind: "refused", error: errorText(e) };
  }
  const spec: CardSpec = {
    ...base,
    source: base.source.length > SOURCE_KEPT ? base.source.slice(0, SOURCE_KEPT) + "…" : base.source,
    delivered: notice.autoDelivered,
    notice: notice.notice,
    sessionTitle: notice.sessionTitle,
    path: notice.path,
  };
  const at = freeSpot(d.at ?? ctx.centre(), CARD_SIZE, ctx.snapshot.nodes);
  const zIndex = topZ(ctx.snapshot);
  // A new card's node is its own session; a card run again is a node of
  // its own in the same session.
  const id = d.sessionNodeId ? newUuid() : sessionNodeId;
  const placed = await ctx.run(() =>
    invoke("project_canvas_node_create", {
      value: { id, projectId: ctx.snapshot.canvas.projectId, threadId: thread, kind: "prompt", payloadJson: cardPayload(spec), x: Math.round(at.x), y: Math.round(at.y), ...CARD_SIZE, zIndex, positionLocked: false },
    }),
  );
  return { kind: "placed", placed: placed !== undefined };
}

// The result of a card, asked again every two seconds until nothing more
// can come for it.
export function useCardResult(spec: CardSpec, commitChecked: boolean) {
  return useQuery({
    queryKey: cardKeys.result(spec.requestId),
    queryFn: async () => (await invoke("agent_qv_workflow_result", { requestId: spec.requestId })) ?? null,
    refetchInterval: (q) => {
      if (q.state.data === undefined) return POLL_MS;
      const v = viewOf(q.state.data, spec.delivered);
      if (isFinal(v, commitChecked)) return false;
      return v.phase === "undelivered" ? UNDELIVERED_POLL_MS : POLL_MS;
    },
    refetchIntervalInBackground: true,
    retry: false,
  });
}

export function rereadResult(qc: QueryClient, requestId: string): void {
  void qc.invalidateQueries({ queryKey: cardKeys.result(requestId) });
}

// Answers the agent's generation requests while its card runs.
export function useGenerationAnswers(spec: CardSpec, active: boolean, every: number): { step: Step | null; error: string | null } {
  const [step, setStep] = useState<Step | null>(null);
  const [error, setError] = useState<string | null>(null);
  const starting = useRef(new Map<string, Promise<string | null>>());
  useEffect(() => {
    if (!active || spec.purpose !== "agent-text") return;
    let stop = false;
    let timer: number | undefined;
    const tick = async () => {
      try {
        const s = await answerStep(spec.requestId, spec.imageProvider, starting.current);
        if (stop) return;
        setError(null);
        // The last answer stays in view until the agent asks again.
        setStep((prev) => (s.kind === "none" && prev?.kind === "answered" ? prev : s));
      } catch (e) {
        if (!stop) setError(errorText(e));
      }
      if (!stop) timer = window.setTimeout(tick, every);
    };
    void tick();
    return () => {
      stop = true;
      window.clearTimeout(timer);
    };
  }, [active, every, spec.purpose, spec.requestId, spec.imageProvider]);
  return { step, error };
}

// The check of a draft revision: let through, or sent back with the reason.
// A committed plan is checked the same way, without a reason.
export async function sendFeedback(requestId: string, revision: number, text: string, error?: string): Promise<void> {
  await invoke("agent_qv_workflow_feedback", { requestId, revision, text, ...(error !== undefined ? { error } : {}) });
}

export async function cancelCard(requestId: string): Promise<void> {
  await invoke("agent_qv_workflow_cancel", { requestId });
}

// The canvas as last read, for the images a card has placed already; the
// canvas reads it, this only looks.
export function useCanvasSnapshot(projectId: string) {
  return useQuery({ queryKey: canvasKeys.snapshot(projectId), queryFn: () => readCanvas(projectId), enabled: false }).data;
}

// The images of a result become library assets and output images of the
// card on the canvas, to its right; an image already there is not placed
// twice. How many images the result had.
export async function ingestCard(card: NodeData["node"], spec: CardSpec, snap: CanvasSnapshot | undefined): Promise<number> {
  const records = await invoke("agent_qv_workflow_ingest_images", { requestId: spec.requestId });
  const produced = new Set(
    (snap?.edges ?? [])
      .filter((e) => e.fromNodeId === card.id && e.kind === "produced")
      .map((e) => snap?.nodes.find((n) => n.id === e.toNodeId && n.hiddenAt == null)?.assetId)
      .filter((x): x is string => !!x),
  );
  let x = card.x + card.width + 60;
  let ordinal = produced.size;
  const z = topZ(snap);
  for (const a of records) {
    if (produced.has(a.id)) continue;
    produced.add(a.id);
    const size = assetSize(a.width, a.height);
    const id = newId("n");
    await invoke("project_canvas_node_create", {
      value: {
        id,
        projectId: card.projectId,
        ...(card.threadId ? { threadId: card.threadId } : {}),
        kind: "asset",
        assetId: a.id,
        role: "output",
        payloadJson: assetPayload(a.name, a.width, a.height),
        x: Math.round(x),
        y: Math.round(card.y),
        ...size,
        zIndex: z + ordinal,
        positionLocked: false,
      },
    });
    if (card.threadId)
      await invoke("project_canvas_edge_create", {
        value: { id: newId("e"), projectId: card.projectId, threadId: card.threadId, fromNodeId: card.id, toNodeId: id, kind: "produced", ordinal },
      });
    ordinal++;
    x += size.width + 24;
  }
  return records.length;
}

// One look at a card's generation side: the pending request, if any, moved
// one step on. `starting` holds the job ids this page has asked for and not
// yet seen in the job table; a start's own refusal becomes the answer.
export async function answerStep(requestId: string, provider: string | null, starting: Map<string, Promise<string | null>>): Promise<Step> {
  const request = await invoke("agent_qv_workflow_generation_request", { requestId });
  if (!request) return { kind: "none" };
  const respond = async (response: { images: string[] } | { error: string }): Promise<Step> => {
    await invoke("agent_qv_workflow_generation_response", { requestId, generation: request, response });
    return { kind: "answered", request, response };
  };
  const locked = lockedProvider(provider);
  if (!locked) return respond({ error: PROVIDER_REFUSAL });
  const ids = jobIds(requestId, request.id);
  const job = await invoke("agent_qv_workflow_generation_job", ids);
  if (job) {
    const answer = responseFor(job);
    if (answer) {
      starting.delete(ids.jobId);
      return respond(answer);
    }
    return { kind: "running", request, jobId: ids.jobId, status: job.status };
  }
  const pending = starting.get(ids.jobId);
  if (pending) {
    // The start has not filed its job yet, or it was refused before it did.
    const refused = await Promise.race([pending, Promise.resolve(undefined)]);
    if (typeof refused === "string") {
      starting.delete(ids.jobId);
      return respond({ error: refused });
    }
    return { kind: "running", request, jobId: ids.jobId, status: "queued" };
  }
  // The command answers once the job has ended; its refusal (not signed in,
  // a bad reference) is the agent's answer when no job row was filed.
  starting.set(
    ids.jobId,
    invoke("codex_create_image", jobArgs(request, locked, ids)).then(
      () => null,
      (e: unknown) => (e instanceof Error ? e.message : String(e)),
    ),
  );
  return { kind: "started", request, jobId: ids.jobId };
}
