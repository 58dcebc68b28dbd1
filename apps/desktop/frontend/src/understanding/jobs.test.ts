import { describe, expect, it } from "vitest";
import { Jobs, type Runner } from "./jobs";

// A runner whose calls wait until the test settles them.
function runner() {
  const pending: { kind: string; args: unknown; resolve(v: string): void; reject(e: unknown): void }[] = [];
  const cancelled: string[] = [];
  const r: Runner = {
    describe: (args) => new Promise((resolve, reject) => pending.push({ kind: "describe", args, resolve, reject })),
    prompt: (args) => new Promise((resolve, reject) => pending.push({ kind: "prompt", args, resolve, reject })),
    cancel: async (jobId) => void cancelled.push(jobId),
  };
  return { r, pending, cancelled };
}

describe("describe jobs", () => {
  it.each([
    ["its caption id", (p: { resolve(v: string): void }) => p.resolve("A1"), { phase: "done", result: "A1", at: 5 }],
    ["the cancel's answer", (p: { reject(e: unknown): void }) => p.reject(new Error("codex: 已取消")), { phase: "cancelled" }],
    ["a provider failure", (p: { reject(e: unknown): void }) => p.reject(new Error("cloud: 反推需要先登录 Lumenarch Cloud")), { phase: "failed", message: "cloud: 反推需要先登录 Lumenarch Cloud" }],
  ])("end with %s", async (_n, settle, want) => {
    const { r, pending } = runner();
    const jobs = new Jobs(r, () => 5);
    const done = jobs.describe("a", "  ", "");
    expect(jobs.get("describe", "a")).toMatchObject({ phase: "running" });
    // Blank instruction and provider are left to the back end's defaults.
    expect(pending[0].args).toMatchObject({ assetId: "a", instruction: undefined, provider: undefined });
    settle(pending[0]);
    await done;
    expect(jobs.get("describe", "a")).toEqual(want);
  });

  it("runs one per asset, cancels by its own job id, and keeps assets apart", async () => {
    const { r, pending, cancelled } = runner();
    const jobs = new Jobs(r);
    void jobs.describe("a", "画面里有什么", "lumenarch-cloud");
    void jobs.describe("a", "again", "codex");
    void jobs.describe("b", "", "codex");
    expect(pending.map((p) => (p.args as { assetId: string }).assetId)).toEqual(["a", "b"]);
    const ids = pending.map((p) => (p.args as { jobId: string }).jobId);
    expect(new Set(ids).size).toBe(2);
    await jobs.cancel("b");
    expect(cancelled).toEqual([ids[1]]);
    await jobs.cancel("nothing-running");
    expect(cancelled).toHaveLength(1);
  });

  it("tells its listeners of every change", async () => {
    const { r, pending } = runner();
    const jobs = new Jobs(r);
    let calls = 0;
    const off = jobs.subscribe(() => calls++);
    const done = jobs.prompt("a");
    pending[0].resolve("P1");
    await done;
    expect(calls).toBe(2);
    expect(jobs.get("prompt", "a")).toMatchObject({ phase: "done", result: "P1" });
    off();
    jobs.dismiss("prompt", "a");
    expect(calls).toBe(2);
    expect(jobs.get("prompt", "a")).toBeUndefined();
  });
});
