// The one way a page reaches the back end.
import type { Host } from "./host";
import { EVENT, type CaptionSection, type CommandAnswers, type CommandArgs, type CommandName, type EventName, type EventPayloads } from "./commands.gen";

export * from "./commands.gen";

// Names the screens know these answers by.
export type Folder = CommandAnswers["list_folders"][number];
export type AssetTag = CommandAnswers["list_asset_tags"][number];
export type PromptRecord = CommandAnswers["list_prompts"][number]["prompt"];
export type DeleteAssetOutcome = CommandAnswers["delete_asset_with_mode"];
export type Answer<C extends CommandName> = CommandAnswers[C];
export type CaptionSectionRecord = CaptionSection;

// A command's failure, carrying the back end's text unchanged.
export class BridgeError extends Error {
  readonly command: string;
  constructor(command: string, message: string) {
    super(message);
    this.name = "BridgeError";
    this.command = command;
  }
}

// What a failed call or step says, for the screen to show as it is worded.
export const errorText = (e: unknown): string => (e instanceof Error ? e.message : String(e));

let override: Host | null = null;

// Tests put a fake in place of the window's host.
export function useHost(host: Host | null): void {
  override = host;
}

function host(command: string): Host {
  const h = override ?? (typeof window !== "undefined" ? window.__LUMENARCH__ : undefined);
  if (!h) throw new BridgeError(command, "bridge unavailable: this page is not running inside the program");
  return h;
}

function reasonText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  if (reason && typeof reason === "object" && "message" in reason) return String((reason as { message: unknown }).message);
  try {
    return JSON.stringify(reason);
  } catch {
    return String(reason);
  }
}

export interface CallOptions {
  // Once aborted the call stops waiting and rejects with the signal's
  // reason. The bridge has no way to stop the back end's work, so that runs
  // to its end and its answer is dropped.
  signal?: AbortSignal;
}

function aborted(signal: AbortSignal): unknown {
  return signal.reason ?? new DOMException("The call was aborted.", "AbortError");
}

async function call(
  command: string,
  args: object | undefined,
  options?: { bytes?: ArrayBuffer | Uint8Array },
  signal?: AbortSignal,
) {
  if (signal?.aborted) throw aborted(signal);
  const h = host(command);
  const answer = h.invoke(command, args ?? {}, options).then(
    (v) => v,
    (reason: unknown) => {
      throw new BridgeError(command, reasonText(reason));
    },
  );
  if (!signal) return await answer;
  let stop = () => {};
  const abort = new Promise<never>((_, reject) => {
    stop = () => reject(aborted(signal));
    signal.addEventListener("abort", stop, { once: true });
  });
  try {
    return await Promise.race([answer, abort]);
  } finally {
    signal.removeEventListener("abort", stop);
    answer.catch(() => {});
  }
}

type ArgsParam<C extends CommandName> = CommandArgs[C] extends Record<string, never>
  ? [args?: CommandArgs[C], options?: CallOptions]
  : [args: CommandArgs[C], options?: CallOptions];

// The answer is what the command table says the command answers; the back
// end writes it, so it is taken as such and not checked again here.
export async function invoke<C extends CommandName>(command: C, ...rest: ArgsParam<C>): Promise<CommandAnswers[C]> {
  return (await call(command, rest[0], undefined, rest[1]?.signal)) as CommandAnswers[C];
}

// A command whose answer is raw bytes, or that takes raw bytes.
export async function invokeBytes(
  command: CommandName,
  args: object,
  bytes?: ArrayBuffer | Uint8Array,
): Promise<ArrayBuffer> {
  const answer = await call(command, args, bytes ? { bytes } : undefined);
  if (answer instanceof ArrayBuffer) return answer;
  if (ArrayBuffer.isView(answer)) {
    const v = answer as ArrayBufferView;
    return v.buffer.slice(v.byteOffset, v.byteOffset + v.byteLength) as ArrayBuffer;
  }
  throw new BridgeError(command, `${command} answered no bytes`);
}

// The shell's own operations ("shell.<facility>.<operation>").
export async function invokeShell<T = unknown>(operation: string, args?: object): Promise<T> {
  return (await call(`shell.${operation}`, args)) as T;
}

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  filters?: DialogFilter[];
  defaultPath?: string;
  multiple?: boolean;
  directory?: boolean;
}

// The chosen paths; empty when the user cancelled.
export async function openDialog(options: OpenDialogOptions): Promise<string[]> {
  const answer = await invokeShell<string | string[] | null>("dialog.open", { options });
  if (answer == null) return [];
  return Array.isArray(answer) ? answer : [answer];
}

export function listen<E extends EventName>(event: E, handler: (payload: EventPayloads[E]) => void): () => void {
  return host(`listen ${event}`).listen(event, (payload) => handler(payload as EventPayloads[E]));
}

export function windowLabel(): string {
  return host("window").window;
}

// The address of a local file for <img>, <video> and fetch().
export function assetUrl(path: string): string {
  return `lumenarch-asset://localhost/${encodeURIComponent(path)}`;
}

// The events most screens hear, by their short names.
export const EVENTS = {
  assetsChanged: EVENT.libraryAssetsChanged,
  projectsChanged: EVENT.projectsChanged,
  colorRebuild: EVENT.colorRebuildProgress,
  presetsChanged: EVENT.presetsChanged,
} as const;
