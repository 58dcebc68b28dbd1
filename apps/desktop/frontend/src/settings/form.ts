// The settings record as the pages edit it: read with get_settings, saved one
// field or one group at a time with update_settings. The back end takes the
// whole record, so a save starts from a fresh copy and changes only the keys
// it saves; a value another page or command stored meanwhile is kept. A
// refusal stays beside the keys it was for, with their drafts, and every
// other draft is left alone.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useRef, useSyncExternalStore } from "react";
import { BridgeError, invoke } from "../bridge";
import type { AppSettings } from "../bridge/commands.gen";

type Nullable = "library_root" | "vexo_api_key";
export type SettingsRecord = { [K in keyof AppSettings]-?: K extends Nullable ? string | null : NonNullable<AppSettings[K]> };
export type SettingsKey = keyof SettingsRecord & string;

export type FieldState = "clean" | "dirty" | "saving" | "saved" | "refused";

export interface FieldView<K extends SettingsKey> {
  value: SettingsRecord[K];
  state: FieldState;
  error?: string;
}

export interface SettingsIO {
  read(): Promise<SettingsRecord>;
  write(record: SettingsRecord): Promise<void>;
}

export const SETTINGS_QUERY = ["get_settings"] as const;

export const bridgeSettingsIO: SettingsIO = {
  read: async () => await invoke("get_settings"),
  write: async (record) => {
    await invoke("update_settings", { settings: record });
  },
};

interface Entry {
  draft: unknown;
  state: FieldState;
  error?: string;
  // Bumped by every edit, so a save knows whether the value it sent is still the draft.
  edit: number;
}

function same(a: unknown, b: unknown): boolean {
  return a === b || JSON.stringify(a) === JSON.stringify(b);
}

export class SettingsForm {
  private base: SettingsRecord | null = null;
  private entries = new Map<SettingsKey, Entry>();
  private listeners = new Set<() => void>();
  private chain: Promise<unknown> = Promise.resolve();
  private version = 0;
  private readonly io: SettingsIO;
  // Told of every record the back end holds after a save.
  onStored?: (record: SettingsRecord) => void;

  constructor(io: SettingsIO) {
    this.io = io;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  snapshot = (): number => this.version;

  private changed(): void {
    this.version++;
    for (const l of [...this.listeners]) l();
  }

  get loaded(): boolean {
    return this.base !== null;
  }

  get record(): SettingsRecord | null {
    return this.base;
  }

  // A record read from the back end; drafts stay, saved marks stay.
  setBase(record: SettingsRecord): void {
    this.base = record;
    for (const [key, e] of this.entries) {
      if (e.state === "dirty" && same(e.draft, record[key])) this.entries.delete(key);
    }
    this.changed();
  }

  field<K extends SettingsKey>(key: K): FieldView<K> {
    const e = this.entries.get(key);
    const stored = this.base?.[key] as SettingsRecord[K];
    if (!e) return { value: stored, state: "clean" };
    const value = (e.state === "saved" ? stored : e.draft) as SettingsRecord[K];
    return { value, state: e.state, error: e.error };
  }

  value<K extends SettingsKey>(key: K): SettingsRecord[K] {
    return this.field(key).value;
  }

  set<K extends SettingsKey>(key: K, value: SettingsRecord[K]): void {
    const prev = this.entries.get(key);
    const edit = (prev?.edit ?? 0) + 1;
    if (prev?.state === "saving") this.entries.set(key, { ...prev, draft: value, edit });
    else if (this.base && same(value, this.base[key])) this.entries.delete(key);
    else this.entries.set(key, { draft: value, state: "dirty", edit });
    this.changed();
  }

  // Drops the drafts (and refusals) of these keys.
  revert(keys: SettingsKey[]): void {
    for (const k of keys) this.entries.delete(k);
    this.changed();
  }

  dirty(keys: SettingsKey[]): boolean {
    return keys.some((k) => {
      const s = this.entries.get(k)?.state;
      return s === "dirty" || s === "refused";
    });
  }

  state(keys: SettingsKey[]): FieldState {
    const states = keys.map((k) => this.entries.get(k)?.state ?? "clean");
    for (const s of ["saving", "refused", "dirty", "saved"] as const) if (states.includes(s)) return s;
    return "clean";
  }

  error(keys: SettingsKey[]): string | undefined {
    for (const k of keys) {
      const e = this.entries.get(k);
      if (e?.state === "refused") return e.error;
    }
    return undefined;
  }

  // Saves the drafts of these keys (or the given values) as one update.
  // Saves run one after the other; each reads the record afresh first.
  save(keys: SettingsKey[], values?: Partial<SettingsRecord>): Promise<boolean> {
    if (values) for (const [k, v] of Object.entries(values)) this.set(k as SettingsKey, v as never);
    const run = this.chain.then(() => this.saveNow(keys));
    this.chain = run.catch(() => undefined);
    return run;
  }

  private async saveNow(keys: SettingsKey[]): Promise<boolean> {
    const sending = new Map<SettingsKey, { value: unknown; edit: number }>();
    for (const k of keys) {
      const e = this.entries.get(k);
      if (e && (e.state === "dirty" || e.state === "refused" || e.state === "saving")) sending.set(k, { value: e.draft, edit: e.edit });
    }
    if (sending.size === 0) return true;
    for (const [k, s] of sending) this.entries.set(k, { draft: s.value, state: "saving", edit: s.edit });
    this.changed();
    let next: SettingsRecord;
    try {
      const current = await this.io.read();
      next = { ...current };
      for (const [k, s] of sending) (next as Record<string, unknown>)[k] = s.value;
      await this.io.write(next);
    } catch (e) {
      const text = e instanceof BridgeError || e instanceof Error ? e.message : String(e);
      for (const [k, s] of sending) {
        const now = this.entries.get(k);
        this.entries.set(k, { draft: now?.draft ?? s.value, state: "refused", error: text, edit: now?.edit ?? s.edit });
      }
      this.changed();
      return false;
    }
    this.base = next;
    for (const [k, s] of sending) {
      const now = this.entries.get(k);
      // Edited again while the save ran: the newer value is still to be saved.
      if (now && now.edit !== s.edit) this.entries.set(k, { ...now, state: same(now.draft, next[k]) ? "saved" : "dirty" });
      else this.entries.set(k, { draft: s.value, state: "saved", edit: s.edit });
    }
    this.changed();
    this.onStored?.(next);
    return true;
  }
}

// One form per page; the record comes through the shared query, so a save
// on one page shows on every other.
export function useSettingsForm(io: SettingsIO = bridgeSettingsIO) {
  const client = useQueryClient();
  const formRef = useRef<SettingsForm | null>(null);
  if (!formRef.current) {
    formRef.current = new SettingsForm(io);
    formRef.current.onStored = (record) => client.setQueryData(SETTINGS_QUERY, record);
    // A record already read (the theme reads it at start) is the form's from
    // its first render; else that render would show every control empty.
    const known = client.getQueryData<SettingsRecord>(SETTINGS_QUERY);
    if (known) formRef.current.setBase(known);
  }
  const form = formRef.current;
  const query = useQuery({ queryKey: SETTINGS_QUERY, queryFn: () => io.read() });
  useEffect(() => {
    if (query.data && query.data !== form.record) form.setBase(query.data);
  }, [query.data, form]);
  useSyncExternalStore(form.subscribe, form.snapshot);
  // Loading until the form holds a record, not only while the query runs:
  // an answer arrives a render before the effect hands it to the form.
  return { form, loading: !form.loaded && !query.error, error: query.error ? (query.error as Error).message : undefined };
}
