import { useCallback, useEffect, useRef, useState } from "react";

// A notice belongs to the page it was given on: once the page changes it is
// gone, and coming back does not bring it back. `page` names the page (an
// address, a view); the setter keeps one identity for the component's life.
export function useNotice<T>(page: string): [T | null, (value: T | null) => void] {
  const [held, setHeld] = useState<{ page: string; value: T } | null>(null);
  const current = useRef(page);
  current.current = page;
  const set = useCallback((value: T | null) => setHeld(value === null ? null : { page: current.current, value }), []);
  useEffect(() => setHeld((h) => (h && h.page !== page ? null : h)), [page]);
  return [held && held.page === page ? held.value : null, set];
}
