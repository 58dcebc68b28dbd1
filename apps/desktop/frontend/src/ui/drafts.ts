// Unsaved work kept in the page's storage as it changes, so that an editor
// opened again after the page died or the window closed gives it back.
// The library's own editors keep theirs under the library's folder: another
// library never sees them.
import { useRef, useState } from "react";
import { useLibraryRoot } from "../settings/location-data";
import { pageStorage } from "./persist";
import { useTypedSave } from "./useTypedSave";

const PREFIX = "lumenarch.draft.";

export function storedDraft(key: string | null | undefined): string | null {
  try {
    return key ? (pageStorage()?.getItem(PREFIX + key) ?? null) : null;
  } catch {
    return null;
  }
}

// An empty text drops the draft.
export function keepDraft(key: string, text: string | null): void {
  try {
    if (text == null || text === "") pageStorage()?.removeItem(PREFIX + key);
    else pageStorage()?.setItem(PREFIX + key, text);
  } catch {
    // Storage full or refused: the work is still in the editor.
  }
}

// The library the drafts belong to: undefined while it is asked for, null
// when it cannot be told (then nothing is kept).
export function useDraftScope(): string | null | undefined {
  const q = useLibraryRoot();
  if (q.isError) return null;
  return q.data === undefined ? undefined : q.data || null;
}

export const libraryDraftKey = (scope: string | null | undefined, name: string): string | null => (scope ? `${name}@${scope}` : null);

export interface Draft {
  // The work was saved or given up: what the editor still holds is not
  // written again, unless it changes.
  end(): void;
  // Thrown away now; the editor goes on with what it shows.
  discard(): void;
}

// Writes `text` under `key` a moment after it changes, and at once when the
// page is hidden or closed or the editor goes away; an empty text (nothing
// unsaved) drops it. `opened` is what the storage held as the editor opened.
export function useDraft(key: string | null, text: string, opened: string): Draft {
  const endedWith = useRef<string | null>(null);
  const latest = useRef(text);
  latest.current = text;
  useTypedSave(
    text,
    (t) => {
      if (!key) return;
      if (endedWith.current !== null) {
        if (t === endedWith.current) return;
        endedWith.current = null;
      }
      keepDraft(key, t);
    },
    { active: !!key, saved: opened },
  );
  return {
    end: () => {
      endedWith.current = latest.current;
      if (key) keepDraft(key, null);
    },
    discard: () => {
      if (key) keepDraft(key, null);
    },
  };
}

// A form's fields as a draft: nothing when they are as the form opened.
export function fieldsDraft<F extends Record<string, string>>(fields: F, base: F): string {
  return Object.keys(base).every((k) => fields[k] === base[k]) ? "" : JSON.stringify(fields);
}

// A stored form draft, read defensively: one that lacks a field is none.
export function readFieldsDraft<F extends Record<string, string>>(text: string | null, base: F): F | null {
  if (!text) return null;
  try {
    const v: unknown = JSON.parse(text);
    if (!v || typeof v !== "object") return null;
    const out: Record<string, string> = {};
    for (const k of Object.keys(base)) {
      const f = (v as Record<string, unknown>)[k];
      if (typeof f !== "string") return null;
      out[k] = f;
    }
    return out as F;
  } catch {
    return null;
  }
}

// A form's fields kept as a draft under `key`: those stored when the form
// opens, else `base` (what the record holds).
export function useFieldsDraft<F extends Record<string, string>>(key: string | null, base: F) {
  const [opened] = useState(() => storedDraft(key));
  const [restored, setRestored] = useState(() => readFieldsDraft(opened, base));
  const [fields, setFields] = useState<F>(() => restored ?? base);
  const unsaved = fieldsDraft(fields, base);
  const draft = useDraft(key, unsaved, opened ?? "");
  return {
    fields,
    set: (patch: Partial<F>) => setFields((f) => ({ ...f, ...patch })),
    unsaved: unsaved !== "",
    // Given back, and not changed since.
    restored: !!restored && Object.keys(base).every((k) => fields[k] === restored[k]),
    discard: () => {
      draft.discard();
      setRestored(null);
      setFields(base);
    },
    end: draft.end,
  };
}
