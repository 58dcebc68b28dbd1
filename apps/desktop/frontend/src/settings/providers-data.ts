// The generation providers page's calls, events and query keys: the Codex
// and Dreamina tools' health, set-up and sign-in, Dreamina's credits and
// video models.
import { useQuery, type QueryClient } from "@tanstack/react-query";
import { useEffect, useRef } from "react";
import { errorText, invoke, listen, EVENT, type EventName, type EventPayloads } from "../bridge";
import { m } from "../messages";
import { sharedKeys } from "../ui/shared";
import { isSetupStatus, percentOfLine, type DreaminaAction, type SetupAction, type SetupStatus } from "./machines";

export const PROVIDER_EVENTS = {
  codexProgress: EVENT.codexSetupProgress,
  codexHealth: EVENT.codexHealthChanged,
  dreaminaProgress: EVENT.dreaminaSetupProgress,
  dreaminaHealth: EVENT.dreaminaHealthChanged,
  dreaminaLogin: EVENT.dreaminaLogin,
  dreaminaLoginDone: EVENT.dreaminaLoginDone,
} as const;

// The health keys are the ones the other screens read the tools by, so the
// event table's rows and this page refresh one another.
export const providerKeys = {
  codex: sharedKeys.codexHealth,
  dreamina: sharedKeys.dreaminaHealth,
  credits: ["dreamina_credit_balance"] as const,
  models: (kind: string) => ["dreamina_video_models", kind] as const,
};

export type Health = "checking" | "ready" | "notInstalled" | "notSignedIn";

// Both tools say "未检测到 …" when they are missing; any other reason is a
// missing sign-in.
export function healthOf(status: SetupStatus | undefined): Health {
  if (!status) return "checking";
  if (status.ok) return "ready";
  return status.reason.startsWith("未检测到") ? "notInstalled" : "notSignedIn";
}

async function status(p: Promise<unknown>): Promise<SetupStatus> {
  const v = await p;
  if (!isSetupStatus(v)) throw new Error(`unexpected answer: ${JSON.stringify(v)}`);
  return v;
}

// The version the Codex installer names in its last lines, if it does.
export function installedVersion(lines: readonly string[]): string | undefined {
  return lines.map((l) => /^codex (.+) 安装完成$/.exec(l)?.[1]).find(Boolean);
}

// ---- Queries ------------------------------------------------------------------

// Asked again on every visit: a change while the page was away went unheard.
export function useCodexHealth() {
  return useQuery({ queryKey: providerKeys.codex, queryFn: () => status(invoke("codex_health")), refetchOnMount: "always" });
}

export function useDreaminaHealth() {
  return useQuery({
    queryKey: providerKeys.dreamina,
    queryFn: () => status(invoke("dreamina_health", { force: false })),
    refetchOnMount: "always",
  });
}

export function useCredits() {
  return useQuery({ queryKey: providerKeys.credits, queryFn: async () => await invoke("dreamina_credit_balance") });
}

export function useVideoModels(kind: string) {
  return useQuery({ queryKey: providerKeys.models(kind), queryFn: async () => await invoke("dreamina_video_models", { kind }) });
}

export const refreshCodex = (client: QueryClient) => client.invalidateQueries({ queryKey: providerKeys.codex });
export const refreshDreamina = (client: QueryClient) => client.invalidateQueries({ queryKey: providerKeys.dreamina });

// The tool keeps its answer for two minutes; a change asks it afresh, and
// the credits with it.
export async function forceDreaminaHealth(client: QueryClient): Promise<SetupStatus> {
  const s = await status(invoke("dreamina_health", { force: true }));
  client.setQueryData(providerKeys.dreamina, s);
  void client.invalidateQueries({ queryKey: providerKeys.credits });
  return s;
}

// ---- Events -------------------------------------------------------------------

// The progress events of one tool's set-up, into its machine.
export function useSetupEvents(event: typeof PROVIDER_EVENTS.codexProgress | typeof PROVIDER_EVENTS.dreaminaProgress, dispatch: (a: SetupAction) => void) {
  useEffect(
    () =>
      listen(event, (p) => {
        const line = typeof p?.line === "string" ? p.line : "";
        const percent = p && "percent" in p && typeof p.percent === "number" ? p.percent : percentOfLine(line);
        dispatch({ type: "progress", line, percent });
      }),
    [event, dispatch],
  );
}

// Subscribed once; the latest handler answers.
export function useEvent<E extends EventName>(event: E, handler: (payload: EventPayloads[E]) => void) {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => listen(event, (p) => latest.current(p)), [event]);
}

// ---- Set-up -------------------------------------------------------------------

export type Tool = "codex" | "dreamina";

const TOOL = {
  codex: { logout: "codex_logout", cancel: "cancel_codex_setup" },
  dreamina: { logout: "dreamina_logout", cancel: "cancel_dreamina_setup" },
} as const;

// Dreamina signs in by its own flows below, not as a set-up.
const SETUP = {
  "codex-install": { op: "install", command: "codex_install" },
  "codex-login": { op: "login", command: "codex_login" },
  "dreamina-install": { op: "install", command: "dreamina_install" },
} as const;

export type SetupJob = keyof typeof SETUP;

// Runs a tool's installation or sign-in through its machine; the command's
// own end decides.
export async function runSetup(dispatch: (a: SetupAction) => void, job: SetupJob): Promise<void> {
  const { op, command } = SETUP[job];
  dispatch({ type: "start", op });
  try {
    dispatch({ type: "answer", status: await status(invoke(command)) });
  } catch (e) {
    dispatch({ type: "error", text: errorText(e) });
  }
}

export async function signOut(tool: Tool): Promise<void> {
  await invoke(TOOL[tool].logout);
}

export async function cancelSetup(tool: Tool): Promise<void> {
  await invoke(TOOL[tool].cancel);
}

// ---- Dreamina sign-in -----------------------------------------------------------

export async function checkDreaminaLogin(dispatch: (a: DreaminaAction) => void, deviceCode: string): Promise<void> {
  try {
    dispatch({ type: "verdict", status: await status(invoke("dreamina_check_login", { deviceCode })) });
  } catch (e) {
    dispatch({ type: "error", text: errorText(e) });
  }
}

// A device code, then its first check.
export async function signInHeadless(dispatch: (a: DreaminaAction) => void): Promise<void> {
  dispatch({ type: "requestCode" });
  try {
    const code = await invoke("dreamina_login_headless");
    dispatch({ type: "code", code });
    await checkDreaminaLogin(dispatch, code.device_code);
  } catch (e) {
    dispatch({ type: "error", text: errorText(e) });
  }
}

// The tool's own sign-in; its lines and end come as events.
export async function signInInteractive(dispatch: (a: DreaminaAction) => void): Promise<void> {
  dispatch({ type: "interactive" });
  try {
    await invoke("dreamina_login");
  } catch (e) {
    dispatch({ type: "error", text: errorText(e) });
  }
}

// The sign-in in a terminal window; the text to show beside its button.
export async function signInInTerminal(): Promise<string> {
  try {
    await invoke("open_dreamina_login");
    return m.providers.dreaminaTerminalOpened;
  } catch (e) {
    return errorText(e);
  }
}
