// The window's own state across starts: sidebar width, tile size, sort and
// the last view. Kept in the page's storage; nothing of it is the library's.
export interface WindowState {
  sidebarWidth: number;
  inspectorWidth: number;
  tileSize: number;
  sort: "newest" | "oldest" | "name";
  lastPlace: string; // the address of the last view
  inspectorOpen: boolean; // false: folded to a strip beside the grid
}

export const DEFAULTS: WindowState = {
  sidebarWidth: 240,
  inspectorWidth: 300,
  tileSize: 160,
  sort: "newest",
  lastPlace: "#/library",
  inspectorOpen: true,
};

export const LIMITS = {
  sidebarWidth: [180, 420],
  inspectorWidth: [240, 480],
  tileSize: [80, 400],
} as const;

const KEY = "lumenarch.window.main";

function clamp(n: unknown, [lo, hi]: readonly [number, number], fallback: number): number {
  return typeof n === "number" && Number.isFinite(n) ? Math.min(hi, Math.max(lo, Math.round(n))) : fallback;
}

// Whatever was stored, read defensively: a bad value falls back to its default.
export function readState(storage: Pick<Storage, "getItem"> | null): WindowState {
  let raw: Record<string, unknown> = {};
  try {
    const text = storage?.getItem(KEY);
    const parsed: unknown = text ? JSON.parse(text) : {};
    if (parsed && typeof parsed === "object") raw = parsed as Record<string, unknown>;
  } catch {
    raw = {};
  }
  return {
    sidebarWidth: clamp(raw.sidebarWidth, LIMITS.sidebarWidth, DEFAULTS.sidebarWidth),
    inspectorWidth: clamp(raw.inspectorWidth, LIMITS.inspectorWidth, DEFAULTS.inspectorWidth),
    tileSize: clamp(raw.tileSize, LIMITS.tileSize, DEFAULTS.tileSize),
    sort: raw.sort === "oldest" || raw.sort === "name" ? raw.sort : "newest",
    lastPlace: typeof raw.lastPlace === "string" && raw.lastPlace.startsWith("#/library") ? raw.lastPlace : DEFAULTS.lastPlace,
    inspectorOpen: raw.inspectorOpen !== false,
  };
}

export function writeState(storage: Pick<Storage, "setItem"> | null, state: WindowState): void {
  try {
    storage?.setItem(KEY, JSON.stringify(state));
  } catch {
    // Storage full or refused: the state is only a convenience.
  }
}

export function pageStorage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}
