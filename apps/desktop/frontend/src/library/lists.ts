// The assets a grid shows: either one whole answer, or pages of a listing
// fetched as the grid reaches them.
import type { AssetRecord } from "../bridge";

export interface AssetList {
  readonly length: number;
  at(index: number): AssetRecord | undefined;
  indexOf(id: string): number;
  // Fetches what [first, last) needs; resolves when it is there.
  ensure(first: number, last: number): Promise<void>;
  // Every id, in order, fetching what is missing.
  allIds(): Promise<string[]>;
  // The ids of [first, last], at once when they are known.
  idsOf(first: number, last: number): string[] | Promise<string[]>;
  // Tells when the length or the loaded items changed.
  subscribe(fn: () => void): () => void;
}

class Listeners {
  private fns = new Set<() => void>();
  add(fn: () => void): () => void {
    this.fns.add(fn);
    return () => this.fns.delete(fn);
  }
  fire(): void {
    for (const f of [...this.fns]) f();
  }
}

export class WholeList implements AssetList {
  private readonly items: AssetRecord[];
  private readonly index = new Map<string, number>();
  constructor(items: AssetRecord[]) {
    this.items = items;
    items.forEach((a, i) => this.index.set(a.id, i));
  }
  get length(): number {
    return this.items.length;
  }
  at(i: number): AssetRecord | undefined {
    return this.items[i];
  }
  indexOf(id: string): number {
    return this.index.get(id) ?? -1;
  }
  async ensure(): Promise<void> {}
  async allIds(): Promise<string[]> {
    return this.items.map((a) => a.id);
  }
  idsOf(first: number, last: number): string[] {
    return this.items.slice(Math.max(0, first), last + 1).map((a) => a.id);
  }
  subscribe(): () => void {
    return () => {};
  }
}

export type PageLoader = (offset: number, limit: number) => Promise<AssetRecord[]>;
// Ids by offset (a limit below 0 to the end), for a listing whose pages are
// never short.
export type IdLoader = (offset: number, limit: number) => Promise<string[]>;

export interface PagedOptions {
  // The first page, when it came with the total.
  first?: AssetRecord[];
  // Selections over pages not fetched ask the ids alone.
  ids?: IdLoader;
}

// Pages by offset. A page may come back shorter than asked (the listing
// keeps one asset per generation session), so the length is the sum of the
// loaded pages' lengths and the expected lengths of the others, and shrinks
// as short pages arrive.
export class PagedList implements AssetList {
  readonly total: number;
  readonly pageSize: number;
  private readonly load: PageLoader;
  private readonly pages = new Map<number, AssetRecord[]>();
  private readonly pending = new Map<number, Promise<void>>();
  private readonly listeners = new Listeners();
  private starts: number[] = []; // index of each page's first item
  private len = 0;
  private failure: unknown = null;

  private readonly loadIds: IdLoader | undefined;

  constructor(total: number, pageSize: number, load: PageLoader, options: PagedOptions = {}) {
    this.total = Math.max(0, total);
    this.pageSize = pageSize;
    this.load = load;
    this.loadIds = options.ids;
    if (options.first && this.total > 0) this.pages.set(0, options.first.slice(0, this.expected(0)));
    this.layout();
  }

  get pageCount(): number {
    return Math.ceil(this.total / this.pageSize);
  }

  get error(): unknown {
    return this.failure;
  }

  private expected(p: number): number {
    return p < this.pageCount - 1 ? this.pageSize : this.total - p * this.pageSize;
  }

  private layout(): void {
    const starts = new Array<number>(this.pageCount);
    let at = 0;
    for (let p = 0; p < this.pageCount; p++) {
      starts[p] = at;
      at += this.pages.get(p)?.length ?? this.expected(p);
    }
    this.starts = starts;
    this.len = at;
  }

  get length(): number {
    return this.len;
  }

  // The page holding `index` and the position in it.
  locate(index: number): { page: number; slot: number } | null {
    if (index < 0 || index >= this.len) return null;
    let lo = 0;
    let hi = this.starts.length - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (this.starts[mid] <= index) lo = mid;
      else hi = mid - 1;
    }
    return { page: lo, slot: index - this.starts[lo] };
  }

  at(index: number): AssetRecord | undefined {
    const where = this.locate(index);
    if (!where) return undefined;
    return this.pages.get(where.page)?.[where.slot];
  }

  indexOf(id: string): number {
    for (const [p, items] of this.pages) {
      const i = items.findIndex((a) => a.id === id);
      if (i >= 0) return this.starts[p] + i;
    }
    return -1;
  }

  private fetch(p: number): Promise<void> {
    if (this.pages.has(p)) return Promise.resolve();
    let running = this.pending.get(p);
    if (!running) {
      running = this.load(p * this.pageSize, this.pageSize)
        .then((items) => {
          this.pages.set(p, items.slice(0, this.expected(p)));
          this.layout();
          this.listeners.fire();
        })
        .catch((e: unknown) => {
          this.failure = e;
          this.listeners.fire();
        })
        .finally(() => this.pending.delete(p));
      this.pending.set(p, running);
    }
    return running;
  }

  async ensure(first: number, last: number): Promise<void> {
    if (this.len === 0 || last <= first) return;
    const a = this.locate(Math.max(0, first));
    const b = this.locate(Math.min(this.len - 1, last - 1));
    if (!a || !b) return;
    const work: Promise<void>[] = [];
    for (let p = a.page; p <= b.page; p++) work.push(this.fetch(p));
    await Promise.all(work);
  }

  async allIds(): Promise<string[]> {
    if (this.loadIds && this.pages.size < this.pageCount) return this.loadIds(0, -1);
    for (let p = 0; p < this.pageCount; p++) await this.fetch(p);
    const out: string[] = [];
    for (let p = 0; p < this.pageCount; p++) for (const a of this.pages.get(p) ?? []) out.push(a.id);
    return out;
  }

  idsOf(first: number, last: number): string[] | Promise<string[]> {
    const lo = Math.max(0, first);
    const hi = Math.min(this.len - 1, last);
    if (hi < lo) return [];
    const known: string[] = [];
    for (let i = lo; i <= hi; i++) {
      const id = this.at(i)?.id;
      if (id === undefined) break;
      known.push(id);
    }
    if (known.length === hi - lo + 1) return known;
    if (this.loadIds) return this.loadIds(lo, hi - lo + 1);
    return this.ensure(lo, hi + 1).then(() => {
      const out: string[] = [];
      for (let i = lo; i <= hi; i++) {
        const id = this.at(i)?.id;
        if (id !== undefined) out.push(id);
      }
      return out;
    });
  }

  subscribe(fn: () => void): () => void {
    return this.listeners.add(fn);
  }
}

export type PrefixLoader = (limit: number) => Promise<AssetRecord[]>;

// The first hits of a listing that takes a limit but no offset (the
// library's search): a longer stretch is asked as a longer prefix, twice the
// last one at least, so reaching the end of n hits moves at most about 2n
// records. Until an answer comes back shorter than asked, more may follow:
// the length is what is known so far and grows as the grid gets near it.
export class PrefixList implements AssetList {
  private items: AssetRecord[];
  private index = new Map<string, number>();
  private asked: number;
  private readonly load: PrefixLoader;
  private readonly ahead: number;
  private readonly listeners = new Listeners();
  private running: Promise<void> | null = null;
  private failure: unknown = null;

  // `first` is the answer to a limit of `asked`; `ahead` is how far past
  // the last row in sight the prefix should reach.
  constructor(first: AssetRecord[], asked: number, load: PrefixLoader, ahead: number) {
    this.items = [];
    this.asked = asked;
    this.load = load;
    this.ahead = ahead;
    this.take(first);
  }

  private take(items: AssetRecord[]): void {
    this.items = items;
    this.index = new Map(items.map((a, i) => [a.id, i]));
  }

  get length(): number {
    return this.items.length;
  }

  // Whether every hit is known.
  get complete(): boolean {
    return this.asked < 0 || this.items.length < this.asked;
  }

  get error(): unknown {
    return this.failure;
  }

  at(i: number): AssetRecord | undefined {
    return this.items[i];
  }

  indexOf(id: string): number {
    return this.index.get(id) ?? -1;
  }

  // One longer prefix at a time; `limit` < 0 asks for all of it.
  private grow(limit: number): Promise<void> {
    if (this.running) return this.running.then(() => (this.failure || this.complete || (limit >= 0 && this.asked >= limit) ? undefined : this.grow(limit)));
    this.running = this.load(limit)
      .then((items) => {
        this.asked = limit;
        this.take(items);
        this.failure = null;
        this.listeners.fire();
      })
      .catch((e: unknown) => {
        this.failure = e;
        this.listeners.fire();
      })
      .finally(() => (this.running = null));
    return this.running;
  }

  async ensure(_first: number, last: number): Promise<void> {
    if (this.complete) return;
    const want = last + this.ahead;
    if (want <= this.items.length) return;
    await this.grow(Math.max(want, this.asked * 2));
  }

  async allIds(): Promise<string[]> {
    if (!this.complete) await this.grow(-1);
    return this.items.map((a) => a.id);
  }

  idsOf(first: number, last: number): string[] | Promise<string[]> {
    const take = () => this.items.slice(Math.max(0, first), last + 1).map((a) => a.id);
    if (last < this.items.length || this.complete) return take();
    return this.ensure(first, last + 1).then(take);
  }

  subscribe(fn: () => void): () => void {
    return this.listeners.add(fn);
  }
}
