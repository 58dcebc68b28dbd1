// Answering the image generations a card's agent asks for. The agent writes
// one request at a time and waits; the interface runs it as an ordinary
// generation job with the provider the card locked, follows the job, and
// writes the answer back. Job id and turn key come from the call id, so a
// request is never generated twice, even across a reload of the page.
import { invoke } from "../../bridge";

export interface GenerationRequest {
  id: string;
  prompt: string;
  images: string[];
  ratio: string | null;
}

export interface GenerationJob {
  status: string;
  images: string[];
  error: string | null;
}

// The start refuses an agent card without one of these, and so does the
// answering side for a card that somehow has none.
export const PROVIDER_REFUSAL = "Agent 卡片缺少有效的默认生图 provider，请重新运行卡片";
export const NO_IMAGES = "生图任务结束但没有产出图片";
export const CANCELLED = "生图任务已取消";
export const FAILED = "生图失败";

export function lockedProvider(p: string | null | undefined): string | null {
  if (!p) return null;
  return p === "jimeng" || p === "codex" || p.startsWith("lumenarch-cloud-image_") ? p : null;
}

export function readRequest(v: unknown): GenerationRequest | null {
  if (!v || typeof v !== "object" || Array.isArray(v)) return null;
  const r = v as Record<string, unknown>;
  if (typeof r.id !== "string" || typeof r.prompt !== "string" || !Array.isArray(r.images)) return null;
  return {
    id: r.id,
    prompt: r.prompt,
    images: r.images.filter((x): x is string => typeof x === "string"),
    ratio: typeof r.ratio === "string" ? r.ratio : null,
  };
}

export function jobIds(requestId: string, callId: string): { jobId: string; turnKey: string } {
  // The card's part of the request id keeps two cards apart that an agent
  // gave the same call id.
  const card = requestId.slice(14, 22);
  return { jobId: `agentqv-${card}-${callId}`, turnKey: `agentqv-turn-${callId}` };
}

// The generation job for a request: the agent's prompt, references and ratio
// with the card's provider. It is the agent's own job: nothing of it is
// projected onto the canvas, the agent hands back what it keeps.
export function jobArgs(req: GenerationRequest, provider: string, ids: { jobId: string; turnKey: string }) {
  return {
    prompt: req.prompt,
    referenceImages: req.images,
    ...(req.ratio ? { ratio: req.ratio } : {}),
    provider,
    jobId: ids.jobId,
    turnKey: ids.turnKey,
    internalAgent: true,
  };
}

// The answer once the job has ended; null while it runs.
export function responseFor(job: GenerationJob): { images: string[] } | { error: string } | null {
  if (job.status === "done") return job.images.length ? { images: job.images } : { error: job.error ?? NO_IMAGES };
  if (job.status === "failed") return { error: job.error ?? FAILED };
  if (job.status === "cancelled") return { error: job.error ?? CANCELLED };
  return null;
}

export type Step =
  | { kind: "none" }
  | { kind: "started"; request: GenerationRequest; jobId: string }
  | { kind: "running"; request: GenerationRequest; jobId: string; status: string }
  | { kind: "answered"; request: GenerationRequest; response: { images: string[] } | { error: string } };

// One look at a card's generation side: the pending request, if any, moved
// one step on. `starting` holds the job ids this page has asked for and not
// yet seen in the job table; a start's own refusal becomes the answer.
export async function answerStep(requestId: string, provider: string | null, starting: Map<string, Promise<string | null>>): Promise<Step> {
  const request = readRequest(await invoke("agent_qv_workflow_generation_request", { requestId }));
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
