// Opens a project's canvas with the generation panel holding these assets
// as references ("#/projects/<id>?refs=a,b").
export function composeInProject(projectId: string, assetIds: string[]): void {
  const refs = assetIds.map(encodeURIComponent).join(",");
  history.pushState(null, "", `#/projects/${encodeURIComponent(projectId)}${refs ? `?refs=${refs}` : ""}`);
  window.dispatchEvent(new HashChangeEvent("hashchange"));
}

export function refsOf(hash: string): string[] {
  const q = hash.split("?")[1];
  if (!q) return [];
  const v = new URLSearchParams(q).get("refs");
  return v ? v.split(",").map((x) => x.trim()).filter(Boolean) : [];
}
