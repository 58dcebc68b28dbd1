// Describe and prompt jobs of the library's assets, kept outside the
// inspector so that a job goes on, and is shown again, when the selection
// moves away and back.
export type JobKind = "describe" | "prompt";

export type JobState =
  | { phase: "running"; jobId: string; startedAt: number }
  | { phase: "done"; result: string; at: number }
  | { phase: "cancelled" }
  | { phase: "failed"; message: string };

type Key = `${JobKind}:${string}`;

export interface Runner {
  describe(args: { assetId: string; jobId: string; instruction?: string; provider?: string }): Promise<string>;
  cancel(jobId: string): Promise<void>;
  prompt(args: { assetId: string }): Promise<string>;
}

// The back end's text for a describe stopped by its cancel.
export const CANCELLED_TEXT = "已取消";

export class Jobs {
  private readonly states = new Map<Key, JobState>();
  private readonly listeners = new Set<() => void>();
  private seq = 0;

  constructor(private readonly runner: Runner, private readonly now: () => number = Date.now) {}

  subscribe = (f: () => void) => {
    this.listeners.add(f);
    return () => void this.listeners.delete(f);
  };

  get(kind: JobKind, assetId: string): JobState | undefined {
    return this.states.get(`${kind}:${assetId}`);
  }

  private set(key: Key, s: JobState | undefined) {
    if (s) this.states.set(key, s);
    else this.states.delete(key);
    for (const f of [...this.listeners]) f();
  }

  running(kind: JobKind, assetId: string): boolean {
    return this.get(kind, assetId)?.phase === "running";
  }

  // One job of a kind per asset at a time; a second start while it runs is
  // ignored rather than refused by the back end.
  async describe(assetId: string, instruction: string, provider: string): Promise<void> {
    const key: Key = `describe:${assetId}`;
    if (this.running("describe", assetId)) return;
    const jobId = `describe-${assetId}-${++this.seq}-${this.now()}`;
    this.set(key, { phase: "running", jobId, startedAt: this.now() });
    try {
      const text = instruction.trim();
      const result = await this.runner.describe({ assetId, jobId, instruction: text || undefined, provider: provider || undefined });
      this.set(key, { phase: "done", result, at: this.now() });
    } catch (e) {
      const message = e instanceof Error ? e.message : String(e);
      this.set(key, message.endsWith(CANCELLED_TEXT) ? { phase: "cancelled" } : { phase: "failed", message });
    }
  }

  async cancel(assetId: string): Promise<void> {
    const s = this.get("describe", assetId);
    if (s?.phase === "running") await this.runner.cancel(s.jobId);
  }

  async prompt(assetId: string): Promise<void> {
    const key: Key = `prompt:${assetId}`;
    if (this.running("prompt", assetId)) return;
    this.set(key, { phase: "running", jobId: "", startedAt: this.now() });
    try {
      const result = await this.runner.prompt({ assetId });
      this.set(key, { phase: "done", result, at: this.now() });
    } catch (e) {
      this.set(key, { phase: "failed", message: e instanceof Error ? e.message : String(e) });
    }
  }

  dismiss(kind: JobKind, assetId: string) {
    if (!this.running(kind, assetId)) this.set(`${kind}:${assetId}`, undefined);
  }
}
