// The library's query keys, in a module of their own so the event table can
// name them without loading the library's calls (which use the table).

// One key per asset for a reading of its own; `all` is every asset's, for
// what a change of the library makes stale.
function perAsset<const N extends string>(name: N) {
  return Object.assign((assetId: string) => [name, assetId] as const, { all: [name] as const });
}

export const keys = {
  count: ["count_assets"],
  folders: ["list_folders"],
  collections: ["list_collections"],
  tags: ["list_tags"],
  palette: ["palette_overview"],
  assetTags: perAsset("list_asset_tags"),
  assetCollections: perAsset("list_asset_collections"),
  // Under the command's own name: the understanding panel and the preset
  // picker read and refresh the same entries.
  analyses: perAsset("list_analyses_by_asset"),
  prompts: perAsset("list_prompts_by_asset"),
  history: perAsset("generation_history"),
  group: perAsset("list_generation_group"),
} as const;
