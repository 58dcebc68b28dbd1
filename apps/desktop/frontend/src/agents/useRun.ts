// Follows one run: polls the cloud while it is unfinished, takes every
// command's answer, and rereads the stored run when the back end says it
// changed. Answers go through `offer`, so a late one never undoes a newer.
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText, type CommandArgs } from "../bridge";
import { onRunChanged, readRun, steer, storedRun, type RunCommand } from "./data";
import { EMPTY_RUN, failed, isRunRecord, isTerminal, offer, type RunRecord, type RunState } from "./model";

// Unfinished runs are asked again this long after the last answer; the
// cloud never pushes.
export const POLL_MS = 4000;

export interface RunHandle {
  state: RunState;
  refreshing: boolean;
  refresh(): Promise<void>;
  // A steering command; its answer is the run. Resolves with the error text, or null.
  act<C extends RunCommand>(cmd: C, args: CommandArgs[C]): Promise<string | null>;
}

export function useRun(runId: string, initial: RunRecord | null, pollMs = POLL_MS): RunHandle {
  const [state, setState] = useState<RunState>(() => (initial ? offer(EMPTY_RUN, initial, 0) : EMPTY_RUN));
  const [refreshing, setRefreshing] = useState(false);
  const tickets = useRef(0);
  const inFlight = useRef(false);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const take = useCallback((v: unknown, ticket: number) => {
    if (alive.current && isRunRecord(v) && v.runId === runId) setState((s) => offer(s, v, ticket));
  }, [runId]);

  const refresh = useCallback(async () => {
    if (inFlight.current) return;
    inFlight.current = true;
    setRefreshing(true);
    const ticket = ++tickets.current;
    try {
      take(await readRun(runId), ticket);
    } catch (e) {
      if (alive.current) setState((s) => failed(s, errorText(e), ticket));
    } finally {
      inFlight.current = false;
      if (alive.current) setRefreshing(false);
    }
  }, [runId, take]);

  const act = useCallback(
    async <C extends RunCommand>(cmd: C, args: CommandArgs[C]): Promise<string | null> => {
      const ticket = ++tickets.current;
      try {
        take(await steer(cmd, args), ticket);
        return null;
      } catch (e) {
        return errorText(e);
      }
    },
    [take],
  );

  // The first look asks the cloud; then again while the run is unfinished.
  useEffect(() => {
    void refresh();
  }, [refresh]);
  const status = state.record?.status ?? null;
  const updatedAt = state.record?.updatedAt ?? 0;
  useEffect(() => {
    if (!status || isTerminal(status)) return;
    const timer = window.setTimeout(() => void refresh(), pollMs);
    return () => window.clearTimeout(timer);
  }, [status, updatedAt, refreshing, pollMs, refresh]);

  // Another window (the canvas) moved the run: read what is stored, which
  // asks the cloud nothing and so causes no event of its own.
  useEffect(
    () =>
      onRunChanged(runId, () => {
        const ticket = ++tickets.current;
        storedRun(runId)
          .then((r) => take(r, ticket))
          .catch(() => undefined);
      }),
    [runId, take],
  );

  return { state, refreshing, refresh, act };
}
