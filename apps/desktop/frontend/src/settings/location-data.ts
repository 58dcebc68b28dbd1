// The library location page's calls and query keys: the folder in use, the
// choice of another, the move there and the restart onto it.
import { useEffect, useRef, useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { BridgeError, EVENT, invoke, listen, openDialog } from "../bridge";
import { relocationStep, type Relocation } from "./relocation";

export const locationKeys = {
  root: ["library_root"] as const,
};

export function useLibraryRoot() {
  return useQuery({ queryKey: locationKeys.root, queryFn: () => invoke("library_root") });
}

// The folder picked, or undefined when the dialog was closed.
export async function chooseFolder(title: string): Promise<string | undefined> {
  const [dir] = await openDialog({ title, directory: true });
  return dir || undefined;
}

export async function restartApp(): Promise<void> {
  await invoke("restart_app");
}

// The move, followed through its progress events.
export function useRelocation(options: { restart?: boolean } = {}) {
  const [state, setState] = useState<Relocation>({ phase: "idle" });
  const stateRef = useRef(state);
  stateRef.current = state;
  useEffect(
    () =>
      listen(EVENT.libraryMigrateProgress, (p) => {
        if (p && typeof p.stage === "string") setState((s) => relocationStep(s, p));
      }),
    [],
  );
  const start = async (target: string): Promise<boolean> => {
    if (stateRef.current.phase === "running") return false;
    setState({ phase: "running", target, stage: "", done: 0, total: 0 });
    try {
      await invoke("migrate_library_root", { newRoot: target });
    } catch (e) {
      setState({ phase: "failed", target, error: e instanceof BridgeError ? e.message : String(e) });
      return false;
    }
    setState({ phase: "moved", target });
    // The program ends and starts again on the new library; no answer comes.
    if (options.restart !== false) void restartApp().catch(() => undefined);
    return true;
  };
  const reset = () => setState({ phase: "idle" });
  return { state, start, reset };
}
