// Answering the image generations a card's agent asks for. The agent writes
// one request at a time and waits; the interface runs it as an ordinary
// generation job with the provider the card locked, follows the job, and
// writes the answer back. Job id and turn key come from the call id, so a
// request is never generated twice, even across a reload of the page. The
// rules; the calls are the cards' data module's.
import type { CommandAnswers, CommandArgs } from "../../bridge";

export type GenerationRequest = NonNullable<CommandAnswers["agent_qv_workflow_generation_request"]>;
export type GenerationJob = NonNullable<CommandAnswers["agent_qv_workflow_generation_job"]>;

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

export function jobIds(requestId: string, callId: string): { jobId: string; turnKey: string } {
  // The card's part of the request id keeps two cards apart that an agent
  // gave the same call id.
  const card = requestId.slice(14, 22);
  return { jobId: `agentqv-${card}-${callId}`, turnKey: `agentqv-turn-${callId}` };
}

// The generation job for a request: the agent's prompt, references and ratio
// with the card's provider. It is the agent's own job: nothing of it is
// projected onto the canvas, the agent hands back what it keeps.
export function jobArgs(req: GenerationRequest, provider: string, ids: { jobId: string; turnKey: string }): CommandArgs["codex_create_image"] {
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
