// The states of the long account and tool operations the settings pages run:
// a tool's installation or sign-in with its progress, the Dreamina sign-in
// flows, and the cloud account's sign-in. Pure reducers, so the pages only
// wire commands and events to them.
import type { SetupStatus } from "../bridge";
import type { AuthSnapshot } from "../ui/cloud";

// The answer of the tool set-up and health commands.
export type { SetupStatus };

export function isSetupStatus(v: unknown): v is SetupStatus {
  return !!v && typeof v === "object" && typeof (v as SetupStatus).ok === "boolean" && typeof (v as SetupStatus).reason === "string";
}

// A cancelled set-up fails with the area's prefix before this text.
export function isCancelled(error: string): boolean {
  return /(^|: )已取消$/.test(error.trim());
}

// The percentage in a Dreamina download line ("下载 40%"), which carries no
// number of its own.
export function percentOfLine(line: string): number | null {
  const hit = /^下载 (\d{1,3})%$/.exec(line.trim());
  return hit ? Math.min(100, Number(hit[1])) : null;
}

// ---- A tool's installation or sign-in ---------------------------------------

export type SetupOp = "install" | "login";

export type Setup =
  | { kind: "idle" }
  | { kind: "running"; op: SetupOp; lines: string[]; percent: number | null; cancelling: boolean }
  | { kind: "succeeded"; op: SetupOp; lines: string[] }
  | { kind: "failed"; op: SetupOp; lines: string[]; reason: string }
  | { kind: "cancelled"; op: SetupOp; lines: string[] };

export type SetupAction =
  | { type: "start"; op: SetupOp }
  | { type: "progress"; line: string; percent: number | null }
  | { type: "cancel" }
  | { type: "answer"; status: SetupStatus }
  | { type: "error"; text: string }
  | { type: "dismiss" };

// Enough of the log to read what happened; npm can print thousands of lines.
const KEPT_LINES = 200;

export function setupStep(s: Setup, a: SetupAction): Setup {
  switch (a.type) {
    case "start":
      // One set-up at a time: the back end would cancel the running one.
      return s.kind === "running" ? s : { kind: "running", op: a.op, lines: [], percent: null, cancelling: false };
    case "progress":
      // Lines of a finished run (npm's readers may trail its answer) are dropped.
      if (s.kind !== "running") return s;
      return {
        ...s,
        lines: [...s.lines, a.line].slice(-KEPT_LINES),
        percent: a.percent ?? s.percent,
      };
    case "cancel":
      return s.kind === "running" ? { ...s, cancelling: true } : s;
    case "answer":
      if (s.kind !== "running") return s;
      return a.status.ok
        ? { kind: "succeeded", op: s.op, lines: s.lines }
        : { kind: "failed", op: s.op, lines: s.lines, reason: a.status.reason };
    case "error":
      if (s.kind !== "running") return s;
      return isCancelled(a.text)
        ? { kind: "cancelled", op: s.op, lines: s.lines }
        : { kind: "failed", op: s.op, lines: s.lines, reason: a.text };
    case "dismiss":
      return s.kind === "running" ? s : { kind: "idle" };
  }
}

// ---- Dreamina sign-in ---------------------------------------------------------

// The answer of the headless sign-in: the address and code the user confirms.
export interface DeviceCode {
  verification_uri: string;
  user_code: string;
  device_code: string;
  poll_interval_secs: number | null;
  expires_at: string | null;
}

export type DreaminaSignIn =
  | { kind: "idle" }
  // The tool's own sign-in runs; its output lines arrive as events.
  | { kind: "interactive"; lines: string[]; ended: boolean }
  | { kind: "requesting" }
  // The code is shown; `checking` while the tool waits for the confirmation.
  | { kind: "device"; code: DeviceCode; checking: boolean; reason: string | null }
  | { kind: "signedIn" }
  | { kind: "failed"; reason: string; lines: string[] };

export type DreaminaAction =
  | { type: "interactive" }
  | { type: "line"; text: string }
  | { type: "ended" }
  | { type: "verdict"; status: SetupStatus }
  | { type: "requestCode" }
  | { type: "code"; code: DeviceCode }
  | { type: "check" }
  | { type: "error"; text: string }
  | { type: "reset" };

const busy = (s: DreaminaSignIn) =>
  s.kind === "requesting" || (s.kind === "interactive" && !s.ended) || (s.kind === "device" && s.checking);

export function dreaminaStep(s: DreaminaSignIn, a: DreaminaAction): DreaminaSignIn {
  switch (a.type) {
    case "interactive":
      return busy(s) ? s : { kind: "interactive", lines: [], ended: false };
    case "line":
      return s.kind === "interactive" && !s.ended ? { ...s, lines: [...s.lines, a.text].slice(-KEPT_LINES) } : s;
    case "ended":
      return s.kind === "interactive" ? { ...s, ended: true } : s;
    case "verdict":
      // The outcome of a sign-in is what the tool says afterwards.
      if (s.kind === "interactive") {
        return a.status.ok ? { kind: "signedIn" } : { kind: "failed", reason: a.status.reason, lines: s.lines };
      }
      if (s.kind === "device" && s.checking) {
        return a.status.ok ? { kind: "signedIn" } : { ...s, checking: false, reason: a.status.reason };
      }
      return s;
    case "requestCode":
      return busy(s) ? s : { kind: "requesting" };
    case "code":
      return s.kind === "requesting" ? { kind: "device", code: a.code, checking: true, reason: null } : s;
    case "check":
      return s.kind === "device" && !s.checking ? { ...s, checking: true, reason: null } : s;
    case "error":
      // A failed check keeps the code: the user may still confirm it.
      if (s.kind === "device") return { ...s, checking: false, reason: a.text };
      if (s.kind === "requesting") return { kind: "failed", reason: a.text, lines: [] };
      if (s.kind === "interactive") return { kind: "failed", reason: a.text, lines: s.lines };
      return s;
    case "reset":
      // The tool's own sign-in and a check cannot be stopped, only no longer
      // followed; a late answer then finds nothing to change.
      return s.kind === "requesting" ? s : { kind: "idle" };
  }
}

// ---- Cloud account sign-in ------------------------------------------------------

export type CloudSignIn =
  | { kind: "idle"; error: string | null }
  | { kind: "sending"; email: string }
  | { kind: "mailSent"; email: string; error: string | null }
  | { kind: "wechatStarting" }
  | { kind: "wechatWaiting"; url: string; error: string | null };

export type CloudAction =
  | { type: "sendMail"; email: string }
  | { type: "mailSent" }
  | { type: "startWechat" }
  | { type: "wechatUrl"; url: string }
  | { type: "failed"; text: string }
  | { type: "authChanged"; snapshot: AuthSnapshot }
  | { type: "authError"; text: string }
  | { type: "reset" };

export function cloudStep(s: CloudSignIn, a: CloudAction): CloudSignIn {
  switch (a.type) {
    case "sendMail":
      return s.kind === "sending" || s.kind === "wechatStarting" ? s : { kind: "sending", email: a.email };
    case "mailSent":
      return s.kind === "sending" ? { kind: "mailSent", email: s.email, error: null } : s;
    case "startWechat":
      return s.kind === "sending" || s.kind === "wechatStarting" ? s : { kind: "wechatStarting" };
    case "wechatUrl":
      return s.kind === "wechatStarting" ? { kind: "wechatWaiting", url: a.url, error: null } : s;
    case "failed":
      return s.kind === "sending" || s.kind === "wechatStarting" ? { kind: "idle", error: a.text } : s;
    case "authChanged":
      return a.snapshot.logged_in ? { kind: "idle", error: null } : s;
    case "authError":
      // A refused callback may leave the sign-in pending (another state, the
      // other kind): the waiting view stays, with the reason under it.
      if (s.kind === "mailSent" || s.kind === "wechatWaiting") return { ...s, error: a.text };
      if (s.kind === "idle") return { kind: "idle", error: a.text };
      return s;
    case "reset":
      return s.kind === "sending" || s.kind === "wechatStarting" ? s : { kind: "idle", error: null };
  }
}
