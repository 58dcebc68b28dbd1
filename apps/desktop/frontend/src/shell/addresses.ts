// Each screen reopens where it was left: the last address of every screen,
// kept in the page's storage.
import { useEffect } from "react";
import { pageStorage } from "../ui/persist";
import type { Screen } from "./screens";

const LAST_SCREEN = "lumenarch.screen-addresses";

export function lastAddresses(): Record<string, string> {
  const { [LAST_OPEN]: _, ...screens } = kept();
  return screens;
}

// The address the window was last at, whatever its screen, kept in the
// same record so that one change is one write.
const LAST_OPEN = "@last";

function kept(): Record<string, string> {
  try {
    const v = JSON.parse(pageStorage()?.getItem(LAST_SCREEN) ?? "{}");
    return v && typeof v === "object" ? v : {};
  } catch {
    return {};
  }
}

// Keeps `address` as `screen`'s last when it is one of the screen's and not
// the one kept already; every screen's last address.
export function remember(screen: Pick<Screen, "id" | "prefix">, address: string): Record<string, string> {
  const all = kept();
  if (!address.startsWith(screen.prefix)) return lastAddresses();
  // A record from before the window's last address was kept has none: it is
  // written with the next change.
  const moved = all[LAST_OPEN] !== undefined && all[LAST_OPEN] !== address;
  if (all[screen.id] !== address || moved) {
    all[screen.id] = address;
    all[LAST_OPEN] = address;
    pageStorage()?.setItem(LAST_SCREEN, JSON.stringify(all));
  }
  return lastAddresses();
}

// Where the window opens: the address it was given, else where it was last
// (a project's canvas, say), else as given.
export function startAddress(given: string): string {
  if (given && given !== "#" && given !== "#/") return given;
  const last = kept()[LAST_OPEN];
  return typeof last === "string" && last.startsWith("#/") ? last : given;
}

// Keeps the open screen's address whenever the window's address changes.
// Read after the screen's own effects, which may have put its view in.
export function useRememberAddress(screen: Screen, hash: string): void {
  useEffect(() => {
    remember(screen, location.hash);
  }, [screen, hash]);
}
