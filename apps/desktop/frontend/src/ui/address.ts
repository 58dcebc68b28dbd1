// The query of a page address: "#/agents?run=1" gives run=1, an address
// without one nothing.
export function hashQuery(hash: string): URLSearchParams {
  const q = hash.indexOf("?");
  return new URLSearchParams(q < 0 ? "" : hash.slice(q + 1));
}
