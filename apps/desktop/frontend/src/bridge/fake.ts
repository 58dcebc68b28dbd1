// A stand-in for the window's host in unit tests: commands answered by
// handlers, events emitted by the test.
import type { Host } from "./host";

export interface FakeCall {
  cmd: string;
  args: Record<string, unknown>;
  bytes?: ArrayBuffer | Uint8Array;
}

type Handler = (args: Record<string, unknown>, bytes?: ArrayBuffer | Uint8Array) => unknown;

export class FakeHost implements Host {
  readonly window: string;
  readonly calls: FakeCall[] = [];
  private readonly handlers = new Map<string, Handler>();
  private readonly listeners = new Map<string, Set<(payload: unknown, event: string) => void>>();

  constructor(window = "main") {
    this.window = window;
  }

  // A handler that throws a string makes the command fail with that text.
  on(cmd: string, handler: Handler): this {
    this.handlers.set(cmd, handler);
    return this;
  }

  async invoke(cmd: string, args?: object, options?: { bytes?: ArrayBuffer | Uint8Array }): Promise<unknown> {
    const a = (args ?? {}) as Record<string, unknown>;
    this.calls.push({ cmd, args: a, bytes: options?.bytes });
    const handler = this.handlers.get(cmd);
    if (!handler) throw `Command ${cmd} not found`;
    return await handler(a, options?.bytes);
  }

  listen(event: string, handler: (payload: unknown, event: string) => void): () => void {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(handler);
    return () => set.delete(handler);
  }

  emit(event: string, payload: unknown = null): void {
    for (const h of [...(this.listeners.get(event) ?? [])]) h(payload, event);
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  callsOf(cmd: string): FakeCall[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }
}
