import { useCallback, useRef } from "react";

// A function of the latest render under one identity for the component's
// life: a memoised child handed it renders again only for its own props.
// eslint-disable-next-line @typescript-eslint/no-explicit-any
export function useLatest<F extends (...args: any[]) => any>(f: F): F {
  const ref = useRef(f);
  ref.current = f;
  return useCallback(((...args: Parameters<F>) => ref.current(...args)) as F, []);
}
