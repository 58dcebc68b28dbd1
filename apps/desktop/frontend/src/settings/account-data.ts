// The cloud account page's calls, events and query keys: the account's
// snapshot (shared with every screen), signing out, and the two sign-ins
// that end outside the program.
import type { QueryClient } from "@tanstack/react-query";
import { useEffect } from "react";
import { errorText, invoke, listen } from "../bridge";
import { CLOUD_EVENTS, cloudKeys, isAuthSnapshot } from "../ui/cloud";
import { cloudStep, type CloudAction, type CloudSignIn } from "./machines";
import { machineStore } from "./store";

export const accountKeys = cloudKeys;

// A mailed link stays awaited while the user looks elsewhere.
export const signIn = machineStore(cloudStep, { kind: "idle", error: null } as CloudSignIn);

// The snapshot the sign-out answers is the account every screen shows.
export async function signOut(qc: QueryClient): Promise<void> {
  const s = await invoke("cloud_logout");
  if (isAuthSnapshot(s)) qc.setQueryData(accountKeys.snapshot, s);
}

export async function sendMailLink(dispatch: (a: CloudAction) => void, address: string): Promise<void> {
  dispatch({ type: "sendMail", email: address.trim() });
  try {
    await invoke("cloud_start_email_login", { email: address });
    dispatch({ type: "mailSent" });
  } catch (e) {
    dispatch({ type: "failed", text: errorText(e) });
  }
}

// The page to scan is opened in the browser by `open`.
export async function signInWechat(dispatch: (a: CloudAction) => void, open: (url: string) => void): Promise<void> {
  dispatch({ type: "startWechat" });
  try {
    const url = String(await invoke("cloud_start_wechat_login"));
    dispatch({ type: "wechatUrl", url });
    open(url);
  } catch (e) {
    dispatch({ type: "failed", text: errorText(e) });
  }
}

// A callback refused by the back end, into the sign-in.
export function useAuthErrors(dispatch: (a: CloudAction) => void): void {
  useEffect(() => listen(CLOUD_EVENTS.authError, (p) => dispatch({ type: "authError", text: String(p ?? "") })), [dispatch]);
}
