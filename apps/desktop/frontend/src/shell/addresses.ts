// Each screen reopens where it was left: the last address of every screen,
// kept in the page's storage.
import { useEffect } from "react";
import { pageStorage } from "../ui/persist";
import type { Screen } from "./screens";

const LAST_SCREEN = "lumenarch.screen-addresses";

export function lastAddresses(): Record<string, string> {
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
  const all = lastAddresses();
  if (!address.startsWith(screen.prefix) || all[screen.id] === address) return all;
  all[screen.id] = address;
  pageStorage()?.setItem(LAST_SCREEN, JSON.stringify(all));
  return all;
}

// Keeps the open screen's address whenever the window's address changes.
// Read after the screen's own effects, which may have put its view in.
export function useRememberAddress(screen: Screen, hash: string): void {
  useEffect(() => {
    remember(screen, location.hash);
  }, [screen, hash]);
}
