import { useEffect, useState } from "react";
import { BridgeError } from "../bridge";
import type { AssetList } from "./lists";
import { loadPlace, settleTime, type Place, type Sort } from "./view";

export interface ListState {
  list: AssetList | null;
  loading: boolean;
  error: string | null;
}

// The listing of a place, fetched again when `generation` moves (the
// library changed). Each place's answer is taken only while that place is
// still the one shown: an answer for an earlier key of a search is dropped
// when it arrives and never holds up the newer one.
export function useList(place: Place, sort: Sort, generation: number): ListState {
  const [state, setState] = useState<ListState>({ list: null, loading: true, error: null });
  const key = JSON.stringify(place) + sort;
  useEffect(() => {
    let current = true;
    const left = new AbortController();
    setState((s) => (s.loading ? s : { ...s, loading: true }));
    const start = () =>
      loadPlace(place, sort, left.signal).then(
        (list) => current && setState({ list, loading: false, error: null }),
        (e: unknown) => current && setState({ list: null, loading: false, error: e instanceof BridgeError ? e.message : String(e) }),
      );
    const settle = settleTime(place, sort);
    const wait = settle > 0 ? setTimeout(start, settle) : null;
    if (wait == null) void start();
    return () => {
      current = false;
      left.abort();
      if (wait != null) clearTimeout(wait);
    };
  }, [key, generation]);
  return state;
}
