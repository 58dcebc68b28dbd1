import { useEffect, useState } from "react";
import { BridgeError } from "../bridge";
import type { AssetList } from "./lists";
import { loadPlace, type Place, type Sort } from "./view";

export interface ListState {
  list: AssetList | null;
  loading: boolean;
  error: string | null;
}

// The listing of a place, fetched again when `generation` moves (the
// library changed); a stale answer never replaces a newer one.
export function useList(place: Place, sort: Sort, generation: number): ListState {
  const [state, setState] = useState<ListState>({ list: null, loading: true, error: null });
  const key = JSON.stringify(place) + sort;
  useEffect(() => {
    let current = true;
    setState((s) => ({ ...s, loading: true }));
    loadPlace(place, sort).then(
      (list) => current && setState({ list, loading: false, error: null }),
      (e: unknown) => current && setState({ list: null, loading: false, error: e instanceof BridgeError ? e.message : String(e) }),
    );
    return () => {
      current = false;
    };
  }, [key, generation]);
  return state;
}
