// Prompt presets: the user's own, kept by the back end and refetched when
// it says they changed, and the built-in samples, known by the file names
// the program carries their metadata for.
import { useQuery, type QueryClient } from "@tanstack/react-query";
import { invoke, type Answer, type AssetRecord, type PresetRecord } from "../bridge";

export const presetKeys = {
  all: ["presets-screen"] as const,
  list: ["presets-screen", "list"] as const,
  builtin: ["presets-screen", "builtin"] as const,
};

export function usePresets() {
  return useQuery({ queryKey: presetKeys.list, queryFn: () => invoke("list_presets") });
}

export function useBuiltinSamples() {
  return useQuery({ queryKey: presetKeys.builtin, queryFn: builtinSamples });
}

// Where the form keeps a preset being written (no id) or edited.
export const presetDraftName = (id?: string) => `preset:${id ?? "new"}`;

export const createPreset = (name: string, body: string) => invoke("create_preset", { name, body });
export const updatePreset = (p: PresetRecord, name: string, body: string) => invoke("update_preset", { id: p.id, name, body });
export const deletePreset = (p: PresetRecord) => invoke("delete_preset", { id: p.id });

// A file name's stem as the sample table compares it: before the last dot,
// unless that dot starts the name.
export function stemOf(path: string): string {
  const name = path.split(/[\\/]/).pop() ?? "";
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(0, dot) : name;
}

// The fourteen samples are "preset-01" to "preset-14".
export function sampleNumber(path: string | null): number | null {
  if (!path) return null;
  const hit = /^preset-(\d\d)$/.exec(stemOf(path));
  const n = hit ? Number(hit[1]) : 0;
  return n >= 1 && n <= 14 ? n : null;
}

export interface BuiltinSample {
  number: number;
  asset: AssetRecord;
}

const PAGE = 500;

// The library's assets imported from a sample file, in sample order. Only
// the original's name tells a sample, so pages are read until each of the
// fourteen was met (a large library without samples is read to its end,
// a page at a time, nothing of it kept).
export async function builtinSamples(): Promise<BuiltinSample[]> {
  const found: BuiltinSample[] = [];
  const seen = new Set<number>();
  for (let offset = 0; seen.size < 14; offset += PAGE) {
    const page = await invoke("list_assets", { limit: PAGE, offset });
    for (const asset of page) {
      const n = sampleNumber(asset.origin_path);
      if (n) {
        found.push({ number: n, asset });
        seen.add(n);
      }
    }
    if (page.length < PAGE) break;
  }
  return found.sort((a, b) => a.number - b.number || (a.asset.id < b.asset.id ? -1 : 1));
}

// A sample's analyses, under the key the inspector reads them by, so that
// their change refreshes both.
export function sampleAnalyses(qc: QueryClient, assetId: string): Promise<Answer<"list_analyses_by_asset">> {
  return qc.fetchQuery({ queryKey: ["list_analyses_by_asset", assetId], queryFn: () => invoke("list_analyses_by_asset", { assetId }) });
}

export async function releaseSamplePack(): Promise<string> {
  const path = await invoke("release_preset_pack");
  return typeof path === "string" ? path : "";
}
