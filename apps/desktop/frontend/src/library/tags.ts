// The manual tags of an asset, changed by name: the back end replaces the
// whole list of one source at a time.
import { invoke } from "../bridge";

export async function manualTags(assetId: string): Promise<string[]> {
  return (await invoke("list_asset_tags", { assetId })).filter((t) => t.source === "manual").map((t) => t.name);
}

export function withTag(names: string[], name: string): string[] {
  const clean = name.trim().replace(/^#+/u, "").trim();
  if (!clean || names.some((n) => n.toLowerCase() === clean.toLowerCase())) return names;
  return [...names, clean];
}

export function withoutTag(names: string[], name: string): string[] {
  return names.filter((n) => n.toLowerCase() !== name.toLowerCase());
}

export async function addTag(assetIds: string[], name: string): Promise<void> {
  for (const id of assetIds) {
    const names = await manualTags(id);
    const next = withTag(names, name);
    if (next !== names) await invoke("set_asset_tags", { assetId: id, names: next, source: "manual" });
  }
}

// A tag of either source; a discovered one taken off stays off for the
// classifier too.
export async function removeTag(assetId: string, name: string, source: "manual" | "auto" = "manual"): Promise<void> {
  const names = (await invoke("list_asset_tags", { assetId })).filter((t) => t.source === source).map((t) => t.name);
  await invoke("set_asset_tags", { assetId, names: withoutTag(names, name), source });
}
