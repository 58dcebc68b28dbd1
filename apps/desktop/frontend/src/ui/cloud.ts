// Whether this build has a cloud, and who is signed in to it. Every screen
// with a cloud feature asks useCloudAvailability() and disables the feature
// with the reason it gives.
import { useEffect } from "react";
import { useQuery, useQueryClient, type QueryClient } from "@tanstack/react-query";
import { invoke, EVENT, type AuthSnapshot } from "../bridge";
import { m } from "../messages";
import { sharedKeys } from "./shared";

export type { AuthSnapshot };

export function isAuthSnapshot(v: unknown): v is AuthSnapshot {
  return !!v && typeof v === "object" && typeof (v as AuthSnapshot).logged_in === "boolean" &&
    typeof (v as AuthSnapshot).cloud_available === "boolean";
}

export const CLOUD_EVENTS = {
  authChanged: EVENT.cloudAuthChanged,
  authError: EVENT.cloudAuthError,
} as const;

export const cloudKeys = { snapshot: sharedKeys.account, restoreError: ["cloud_restore_session", "error"] as const } as const;

// The account snapshot, kept current by the sign-in events (heard at the
// root, bridge/events.ts).
export function useCloudAuth() {
  // Asked again on every visit: a session may have ended without an event.
  return useQuery({
    queryKey: cloudKeys.snapshot,
    queryFn: async () => await invoke("cloud_auth_snapshot"),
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

// Takes up the session stored before the restart, so a person signed in
// then is signed in now; a failure is kept for the account page, which
// offers to try again. The answer is the account's state.
export async function restoreSession(qc: QueryClient): Promise<void> {
  try {
    const s = await invoke("cloud_restore_session");
    qc.setQueryData(cloudKeys.restoreError, null);
    if (isAuthSnapshot(s)) {
      await qc.cancelQueries({ queryKey: cloudKeys.snapshot });
      qc.setQueryData(cloudKeys.snapshot, s);
    }
  } catch (e) {
    qc.setQueryData(cloudKeys.restoreError, e instanceof Error ? e.message : String(e));
  }
}

let restoring: Promise<void> | null = null;

// Once a page load, at the root.
export function useSessionRestore(): void {
  const qc = useQueryClient();
  useEffect(() => {
    restoring ??= restoreSession(qc);
  }, [qc]);
}

export function useRestoreError(): string | null {
  const qc = useQueryClient();
  return useQuery({ queryKey: cloudKeys.restoreError, queryFn: () => qc.getQueryData<string | null>(cloudKeys.restoreError) ?? null, staleTime: Infinity }).data ?? null;
}
