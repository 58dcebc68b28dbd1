// Whether this build has a cloud, and who is signed in to it. Every screen
// with a cloud feature asks useCloudAvailability() and disables the feature
// with the reason it gives.
import { useQuery } from "@tanstack/react-query";
import { invoke } from "../bridge";
import { m } from "../messages";
import { sharedKeys } from "./shared";

export interface AuthSnapshot {
  cloud_available: boolean;
  logged_in: boolean;
  user_id: string | null;
  email: string | null;
  display_name: string | null;
  avatar_url: string | null;
  access_expires_at: string | null;
  reason: string | null;
}

export function isAuthSnapshot(v: unknown): v is AuthSnapshot {
  return !!v && typeof v === "object" && typeof (v as AuthSnapshot).logged_in === "boolean" &&
    typeof (v as AuthSnapshot).cloud_available === "boolean";
}

export const CLOUD_EVENTS = {
  authChanged: "cloud://auth-changed",
  authError: "cloud://auth-error",
} as const;

export const cloudKeys = { snapshot: sharedKeys.account } as const;

// The account snapshot, kept current by the sign-in events (heard at the
// root, bridge/events.ts).
export function useCloudAuth() {
  // Asked again on every visit: a session may have ended without an event.
  return useQuery({
    queryKey: cloudKeys.snapshot,
    queryFn: async () => (await invoke("cloud_auth_snapshot")) as AuthSnapshot,
    refetchOnMount: "always",
  });
}

export interface CloudAvailability {
  // Known once the snapshot arrived; false until then.
  available: boolean;
  signedIn: boolean;
  // Why cloud features are off (null when they are on, or while asking).
  reason: string | null;
}

export function availabilityOf(snapshot: AuthSnapshot | undefined, error: unknown): CloudAvailability {
  if (error) return { available: false, signedIn: false, reason: error instanceof Error ? error.message : String(error) };
  if (!snapshot) return { available: false, signedIn: false, reason: null };
  if (!snapshot.cloud_available) {
    return { available: false, signedIn: false, reason: snapshot.reason ?? m.cloud.notConfigured };
  }
  return { available: true, signedIn: snapshot.logged_in, reason: null };
}

export function useCloudAvailability(): CloudAvailability {
  const q = useCloudAuth();
  return availabilityOf(q.data, q.error);
}

// The props of a control that needs the cloud: off with the reason as its
// tooltip, e.g. <button {...cloudControl(useCloudAvailability())}>.
export function cloudControl(a: CloudAvailability, needsSignIn = true): { disabled: boolean; title?: string } {
  if (!a.available) return { disabled: true, title: a.reason ?? undefined };
  if (needsSignIn && !a.signedIn) return { disabled: true, title: m.cloud.signInFirst };
  return { disabled: false };
}
