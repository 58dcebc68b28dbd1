// The updater's steps as the page walks them: check, download (the package is
// verified against the build's key as part of it), install, restart.
import { errorText, invoke, invokeShell } from "../bridge";

export interface UpdateOffer {
  rid: number;
  currentVersion: string;
  version: string;
  date?: string | null;
  body?: string | null;
}

export type UpdateState =
  | { phase: "idle" }
  | { phase: "checking" }
  | { phase: "current" }
  | { phase: "unconfigured" }
  | { phase: "available"; offer: UpdateOffer }
  | { phase: "downloading"; offer: UpdateOffer }
  | { phase: "downloaded"; offer: UpdateOffer }
  | { phase: "installing"; offer: UpdateOffer }
  | { phase: "installed"; offer: UpdateOffer }
  | { phase: "failed"; error: string; offer?: UpdateOffer };

// The updater's own words for a build that names no update address.
const NO_ENDPOINT = "Updater does not have any endpoints set.";

export interface UpdaterIO {
  check(): Promise<UpdateOffer | null>;
  download(rid: number): Promise<void>;
  install(rid: number): Promise<void>;
  restart(): void;
}

export const bridgeUpdater: UpdaterIO = {
  check: () => invokeShell<UpdateOffer | null>("updater.check"),
  download: async (rid) => void (await invokeShell("updater.download", { rid })),
  install: async (rid) => void (await invokeShell("updater.install", { rid })),
  restart: () => void invoke("restart_app").catch(() => undefined),
};

// Runs one step from `state`; `set` is told every state it passes through.
export async function updateStep(state: UpdateState, io: UpdaterIO, set: (s: UpdateState) => void): Promise<void> {
  const offer = "offer" in state ? state.offer : undefined;
  switch (state.phase) {
    case "idle":
    case "current":
    case "unconfigured":
    case "failed":
      if (state.phase === "failed" && offer) return updateStep({ phase: "available", offer }, io, set);
      set({ phase: "checking" });
      try {
        const found = await io.check();
        set(found ? { phase: "available", offer: found } : { phase: "current" });
      } catch (e) {
        const t = errorText(e);
        set(t === NO_ENDPOINT ? { phase: "unconfigured" } : { phase: "failed", error: t });
      }
      return;
    case "available":
      set({ phase: "downloading", offer: state.offer });
      try {
        await io.download(state.offer.rid);
        set({ phase: "downloaded", offer: state.offer });
      } catch (e) {
        set({ phase: "failed", error: errorText(e), offer: state.offer });
      }
      return;
    case "downloaded":
      set({ phase: "installing", offer: state.offer });
      try {
        await io.install(state.offer.rid);
      } catch (e) {
        // A failed install needs a fresh download: the offer starts over.
        set({ phase: "failed", error: errorText(e), offer: state.offer });
        return;
      }
      set({ phase: "installed", offer: state.offer });
      return;
    case "installed":
      io.restart();
      return;
    default:
      return;
  }
}
