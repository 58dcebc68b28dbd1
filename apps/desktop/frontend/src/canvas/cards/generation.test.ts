import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { useHost } from "../../bridge";
import { FakeHost } from "../../bridge/fake";
import { answerStep } from "./data";
import { CANCELLED, NO_IMAGES, PROVIDER_REFUSAL, jobIds, lockedProvider, responseFor } from "./generation";

const ID = "1718000000000-0f8fad5b-d9cb-469f-a165-70867728950e";
const CALL = "9b2f4c1e-0000-4000-8000-000000000001";
const REQUEST = { id: CALL, prompt: "一只橘猫坐在窗台", images: ["/lib/ref.png"], ratio: "3:4" };

let host: FakeHost;
// The back end's side: the pending request (null once answered), the job
// table, and what the card was answered.
let pending: typeof REQUEST | null;
let jobs: Map<string, { status: string; images: string[]; error: string | null }>;
let starts: Record<string, unknown>[];
let startRefusal: string | null;

beforeEach(() => {
  pending = { ...REQUEST };
  jobs = new Map();
  starts = [];
  startRefusal = null;
  host = new FakeHost()
    .on("agent_qv_workflow_generation_request", () => pending)
    .on("agent_qv_workflow_generation_job", (a) => jobs.get(String(a.jobId)) ?? null)
    .on("agent_qv_workflow_generation_response", (a) => {
      expect(a.generation).toEqual(pending);
      pending = null;
      return null;
    })
    .on("codex_create_image", (a) => {
      starts.push(a);
      if (startRefusal) throw startRefusal;
      jobs.set(String(a.jobId), { status: "running", images: [], error: null });
      return new Promise(() => {});
    });
  useHost(host);
});

afterEach(() => useHost(null));

const responses = () => host.callsOf("agent_qv_workflow_generation_response").map((c) => c.args.response);

describe("answering a card's generation request", () => {
  it("runs it once with the locked provider and hands back the job's images", async () => {
    const starting = new Map<string, Promise<string | null>>();
    expect((await answerStep(ID, "jimeng", starting)).kind).toBe("started");
    const ids = jobIds(ID, CALL);
    expect(starts).toEqual([
      { prompt: REQUEST.prompt, referenceImages: REQUEST.images, ratio: "3:4", provider: "jimeng", jobId: ids.jobId, turnKey: ids.turnKey, internalAgent: true },
    ]);
    // Looking again while it runs starts nothing more.
    expect(await answerStep(ID, "jimeng", starting)).toMatchObject({ kind: "running", status: "running" });
    expect(starts).toHaveLength(1);
    jobs.set(ids.jobId, { status: "done", images: ["/lib/out-1.png", "/lib/out-2.png"], error: null });
    expect((await answerStep(ID, "jimeng", starting)).kind).toBe("answered");
    expect(responses()).toEqual([{ images: ["/lib/out-1.png", "/lib/out-2.png"] }]);
    // Answered: the back end has no pending request, nothing happens.
    expect((await answerStep(ID, "jimeng", starting)).kind).toBe("none");
    expect(starts).toHaveLength(1);
  });

  it("finds the job a previous page started instead of starting it again", async () => {
    jobs.set(jobIds(ID, CALL).jobId, { status: "done", images: ["/lib/o.png"], error: null });
    await answerStep(ID, "codex", new Map());
    expect(starts).toHaveLength(0);
    expect(responses()).toEqual([{ images: ["/lib/o.png"] }]);
  });

  it("gives a request without a ratio none", async () => {
    pending = { ...REQUEST, ratio: null as unknown as string };
    await answerStep(ID, "codex", new Map());
    expect(starts[0]).not.toHaveProperty("ratio");
  });

  const failures: { name: string; provider: string | null; job?: { status: string; images: string[]; error: string | null }; refusal?: string; error: string }[] = [
    { name: "a card without a usable provider is refused without a job", provider: "lumenarch-cloud", error: PROVIDER_REFUSAL },
    { name: "a failed job passes its error", provider: "codex", job: { status: "failed", images: [], error: "积分不足" }, error: "积分不足" },
    { name: "a cancelled job", provider: "codex", job: { status: "cancelled", images: [], error: null }, error: CANCELLED },
    { name: "a job done without pictures", provider: "codex", job: { status: "done", images: [], error: null }, error: NO_IMAGES },
    { name: "a start the generation command refused", provider: "jimeng", refusal: "Dreamina 未登录", error: "Dreamina 未登录" },
  ];
  for (const f of failures)
    it(f.name, async () => {
      if (f.job) jobs.set(jobIds(ID, CALL).jobId, f.job);
      if (f.refusal) startRefusal = f.refusal;
      const starting = new Map<string, Promise<string | null>>();
      let step = await answerStep(ID, f.provider, starting);
      // A refused start is answered on the next look.
      if (step.kind === "started") step = await answerStep(ID, f.provider, starting);
      expect(step.kind).toBe("answered");
      expect(responses()).toEqual([{ error: f.error }]);
      if (!f.refusal && !f.job) expect(starts).toHaveLength(0);
    });

  it("passes the back end's refusal of a changed request on", async () => {
    host.on("agent_qv_workflow_generation_request", () => {
      throw "Agent 生图请求使用相同 id 修改了参数";
    });
    await expect(answerStep(ID, "codex", new Map())).rejects.toThrow("Agent 生图请求使用相同 id 修改了参数");
    expect(starts).toHaveLength(0);
  });
});

describe("the rules", () => {
  it("lock only the providers the card start accepts", () => {
    expect(["jimeng", "codex", "lumenarch-cloud-image_pro", "lumenarch-cloud", "", null].map(lockedProvider)).toEqual(["jimeng", "codex", "lumenarch-cloud-image_pro", null, null, null]);
  });
  it("answer nothing while the job runs", () => {
    expect(responseFor({ status: "queued", images: [], error: null })).toBeNull();
    expect(responseFor({ status: "running", images: ["/a.png"], error: null })).toBeNull();
  });
  it("keep two cards apart that got the same call id", () => {
    const other = "1718000000001-1e8fad5b-d9cb-469f-a165-70867728950e";
    expect(jobIds(ID, CALL).jobId).not.toBe(jobIds(other, CALL).jobId);
  });
});
