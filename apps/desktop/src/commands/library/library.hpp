#pragma once
// Library commands: listing and the library view, folders and smart
// folders, collections, colour buckets and presets. Each body runs in the
// library command frame (commands/library_frame.hpp).
#include "shell/command.hpp"

namespace lumenarch::commands {

// Asset listing.
void list_assets(shell::CommandCall call);
void count_assets(shell::CommandCall call);
void get_assets_by_ids(shell::CommandCall call);
void search_assets(shell::CommandCall call);
void list_assets_smart(shell::CommandCall call);

// The library view.
void list_library_view(shell::CommandCall call);

// Folders and smart folders.
void create_folder(shell::CommandCall call);
void create_smart_folder(shell::CommandCall call);
void rename_folder(shell::CommandCall call);
void delete_folder(shell::CommandCall call);
void list_folders(shell::CommandCall call);
void move_assets_to_folder(shell::CommandCall call);

// Collections.
void create_collection(shell::CommandCall call);
void list_collections(shell::CommandCall call);
void list_asset_collections(shell::CommandCall call);
void add_asset_to_collection(shell::CommandCall call);
void remove_asset_from_collection(shell::CommandCall call);
void list_assets_by_collection(shell::CommandCall call);

// Colour buckets.
void recompute_colors(shell::CommandCall call);
void palette_overview(shell::CommandCall call);
void list_assets_by_color(shell::CommandCall call);

// Presets.
void create_preset(shell::CommandCall call);
void list_presets(shell::CommandCall call);
void update_preset(shell::CommandCall call);
void delete_preset(shell::CommandCall call);

}  // namespace lumenarch::commands
