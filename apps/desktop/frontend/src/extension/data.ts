// The browser extension page's calls, events and query keys: whether the
// extension talks to the program, whether the collector listens, and the
// folder the browser loads the extension from.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect } from "react";
import { EVENT, invoke, listen, type CollectorStatusAnswer } from "../bridge";

export const EXTENSION_EVENTS = {
  connected: EVENT.collectExtensionConnected,
  disconnected: EVENT.collectExtensionDisconnected,
} as const;

export const extensionKeys = {
  status: ["extension", "status"] as const,
  collector: ["extension", "collector"] as const,
  folder: ["extension", "folder"] as const,
};

const STATES = ["starting", "listening", "port_taken", "stopped"] as const;

export type CollectorStatus = Omit<CollectorStatusAnswer, "state"> & { state: (typeof STATES)[number] };

// A state this page does not know is shown as no answer.
export function readCollector(v: CollectorStatusAnswer | null | undefined): CollectorStatus | null {
  if (!v || typeof v !== "object") return null;
  const state = STATES.find((s) => s === v.state);
  if (!state) return null;
  return {
    state,
    port: typeof v.port === "number" ? v.port : 0,
    owner: typeof v.owner === "string" ? v.owner : null,
    error: typeof v.error === "string" ? v.error : null,
    connected: v.connected === true,
  };
}

// The status as the back end reports it, kept current by its two events.
export function useExtensionStatus() {
  const client = useQueryClient();
  useEffect(() => {
    const set = (value: boolean) => () => client.setQueryData(extensionKeys.status, value);
    const off = [listen(EXTENSION_EVENTS.connected, set(true)), listen(EXTENSION_EVENTS.disconnected, set(false))];
    return () => off.forEach((u) => u());
  }, [client]);
  return useQuery({ queryKey: extensionKeys.status, queryFn: async () => (await invoke("extension_status")) === true });
}

// Whether the collector listens at all; asked again while it is starting.
export function useCollector() {
  return useQuery({
    queryKey: extensionKeys.collector,
    queryFn: async () => readCollector(await invoke("collector_status")),
    refetchInterval: (q) => (q.state.data?.state === "starting" ? 1000 : false),
  });
}

export function useExtensionFolder() {
  return useQuery({ queryKey: extensionKeys.folder, queryFn: () => invoke("extension_folder_path"), staleTime: Infinity });
}

export async function revealFolder(path: string): Promise<void> {
  await invoke("reveal_path_in_explorer", { path });
}
