// The answers of the commands the interface reads, as the back end writes them.
import type { CommandName } from "./commands.gen";

export interface AssetRecord {
  id: string;
  name: string;
  ext: string | null;
  origin_path: string | null;
  store_path: string | null;
  thumb_path: string | null;
  size: number | null;
  width: number | null;
  height: number | null;
  duration: number | null;
  phash: string | null;
  colors: string | null;
  rating: number | null;
  source: string | null;
  source_url: string | null;
  folder_id: string | null;
  created_at: number | null;
  file_mtime: number | null;
  generation_session_id: string | null;
  reference_count: number;
  library_hidden: boolean;
}

export interface Folder {
  id: string;
  name: string;
  parent_id: string | null;
  kind: string | null;
  smart_query: string | null;
}

export interface TagCount {
  id: string;
  name: string;
  count: number;
}

export interface AssetTag {
  name: string;
  source: string;
  origin: string;
}

export interface PaletteEntry {
  key: string;
  count: number;
  hex: string;
}

export interface LibraryViewResult {
  assets: AssetRecord[];
  memberships: { assetId: string; projectId: string }[];
  total: number;
  // A page's answer: how many assets the view holds, and with idsOnly the
  // page's ids in place of its records.
  count?: number;
  ids?: string[];
}

export interface DeleteAssetOutcome {
  deleted_assets: number;
  removed_members: number;
  moved_files: number;
  failed_moves: string[];
}

export interface PromptRecord {
  id: string;
  title: string | null;
  body: string;
  kind: string | null;
  source_model: string | null;
  created_at: number | null;
  updated_at: number | null;
}

export interface AssetPromptLink {
  prompt: PromptRecord;
  role: string;
}

export interface PromptListing {
  prompt: PromptRecord;
  links: { asset_id: string; role: string }[];
}

export interface PromptPack {
  prompt: string;
  references: string[];
  asset_ids: string[];
}

export interface PresetRecord {
  id: string;
  name: string;
  body: string;
  created_at: number | null;
  updated_at: number | null;
}

export interface CaptionSectionRecord {
  id?: string | null;
  title: string;
  body: string;
}

// An asset with its newest caption, its newest annotation joined as one more section.
export interface PromptedAssetRecord extends AssetRecord {
  caption: string | null;
  sections: CaptionSectionRecord[] | null;
  dimensions: Record<string, string> | null;
  parse_status: string | null;
}

// Answers typed where the interface reads them; every other command answers `unknown`.
export interface KnownAnswers {
  list_assets: AssetRecord[];
  count_assets: number;
  get_assets_by_ids: AssetRecord[];
  search_assets: AssetRecord[];
  list_assets_smart: AssetRecord[];
  list_assets_by_color: AssetRecord[];
  list_assets_by_collection: AssetRecord[];
  list_library_view: LibraryViewResult;
  list_folders: Folder[];
  list_collections: Folder[];
  list_asset_collections: Folder[];
  create_folder: string;
  create_smart_folder: string;
  create_collection: string;
  list_tags: TagCount[];
  list_asset_tags: AssetTag[];
  palette_overview: PaletteEntry[];
  import_files: AssetRecord[];
  import_folder: number;
  import_image_bytes: AssetRecord;
  save_annotated_image: AssetRecord;
  save_annotation_temp: AssetRecord;
  get_prompted_asset: PromptedAssetRecord | null;
  list_prompted_assets: PromptedAssetRecord[];
  list_captioned_asset_ids: string[];
  video_poster: string | null;
  delete_asset_with_mode: DeleteAssetOutcome;
  read_image_data_url: string;
  library_root: string;
  create_prompt: string;
  list_prompts: PromptListing[];
  list_prompts_by_asset: AssetPromptLink[];
  assemble_pack: PromptPack;
  create_preset: string;
  list_presets: PresetRecord[];
}

export type Answer<C extends CommandName> = C extends keyof KnownAnswers ? KnownAnswers[C] : unknown;
