// Posters of videos whose poster is missing, asked of the back end by the
// tiles that show them: one request per video at a time, a few at once, and
// a video asked for on its own only once, so a poster that cannot be made
// is not asked again and again as the grid scrolls; the tile's action asks
// again.
import { useEffect, useSyncExternalStore } from "react";
import { BridgeError, invoke, type AssetRecord } from "../bridge";
import { m } from "../messages";

export type PosterState =
  | { status: "working" }
  | { status: "done"; path: string; made: number }
  | { status: "failed"; error: string };

type Ask = (sourcePath: string) => Promise<string | null>;

export class Posters {
  private readonly states = new Map<string, PosterState>();
  private readonly listeners = new Map<string, Set<() => void>>();
  private readonly asked = new Set<string>();
  // Requests not started yet, oldest first, by asset.
  private readonly waiting = new Map<string, () => void>();
  private running = 0;
  private made = 0;

  constructor(
    private readonly ask: Ask,
    private readonly limit = 2,
  ) {}

  get(id: string): PosterState | undefined {
    return this.states.get(id);
  }

  subscribe(id: string, f: () => void): () => void {
    let set = this.listeners.get(id);
    if (!set) this.listeners.set(id, (set = new Set()));
    set.add(f);
    return () => {
      set.delete(f);
      if (set.size === 0) this.listeners.delete(id);
    };
  }

  // `auto`: asked by the grid itself, once per video.
  request(a: AssetRecord, auto: boolean): void {
    const path = a.store_path;
    if (!path || this.states.get(a.id)?.status === "working") return;
    if (auto) {
      if (this.asked.has(a.id)) return;
      this.asked.add(a.id);
    }
    this.set(a.id, { status: "working" });
    const run = async () => {
      this.running++;
      try {
        const poster = await this.ask(path);
        this.set(a.id, poster ? { status: "done", path: poster, made: ++this.made } : { status: "failed", error: m.posters.none });
      } catch (e) {
        this.set(a.id, { status: "failed", error: e instanceof BridgeError || e instanceof Error ? e.message : String(e) });
      } finally {
        this.running--;
        this.next();
      }
    };
    if (this.running < this.limit) void run();
    else this.waiting.set(a.id, () => void run());
  }

  private next(): void {
    const first = this.waiting.entries().next();
    if (first.done) return;
    this.waiting.delete(first.value[0]);
    first.value[1]();
  }

  // A tile scrolled out of sight before its turn: its request goes, so the
  // tiles in sight are not kept waiting behind every tile scrolled past,
  // and it is asked again when it comes back. One under way runs on.
  withdraw(id: string): void {
    if (!this.waiting.delete(id)) return;
    this.asked.delete(id);
    this.states.delete(id);
    this.listeners.get(id)?.forEach((f) => f());
  }

  private set(id: string, s: PosterState) {
    this.states.set(id, s);
    this.listeners.get(id)?.forEach((f) => f());
  }
}

export const posters = new Posters((sourcePath) => invoke("video_poster", { sourcePath }));

export function usePoster(id: string, store: Posters = posters): PosterState | undefined {
  return useSyncExternalStore(
    (f) => store.subscribe(id, f),
    () => store.get(id),
  );
}

// A missing poster is asked for as soon as its tile is drawn: the grid
// draws only the tiles in view.
export function useAutoPoster(a: AssetRecord, missing: boolean, store: Posters = posters): void {
  useEffect(() => {
    if (!missing) return;
    store.request(a, true);
    return () => store.withdraw(a.id);
  }, [a.id, missing, store]);
}
