// Folders, smart folders and collections.
#include <string>
#include <vector>

#include "base/vocabulary.hpp"
#include "base/ids.hpp"
#include "commands/library/library.hpp"
#include "commands/frame.hpp"
#include "core/library/asset_edit.hpp"
#include "core/library/folders.hpp"
#include "db/connection.hpp"

namespace lumenarch::commands {

namespace lib = core::library;

namespace {
constexpr std::string_view kAssetsChanged = events::kAssetsChanged;
}

void create_folder(shell::CommandCall call) {
  LibraryFrame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto name, f.args().required<std::string>("name"));
  FRAME_TRY(f, auto parent_id, f.args().optional<std::string>("parentId"));
  // The id is made here, so the answered id is the one inserted.
  std::string id = base::ids::new_ulid_string();
  std::move(f).run_default([db, id, name = std::move(name), parent_id = std::move(parent_id)]() -> Result<std::string> {
    TRY(lib::create_folder(*db, id, name, parent_id));
    return id;
  });
}

void create_smart_folder(shell::CommandCall call) {
  LibraryFrame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto name, f.args().required<std::string>("name"));
  FRAME_TRY(f, auto query, f.args().required<std::string>("smartQuery"));
  std::string id = base::ids::new_ulid_string();
  std::move(f).run_default([db, id, name = std::move(name), query = std::move(query)]() -> Result<std::string> {
    TRY(lib::create_smart_folder(*db, id, name, query));
    return id;
  });
}

void rename_folder(shell::CommandCall call) {
  LibraryFrame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto id, f.args().required<std::string>("id"));
  FRAME_TRY(f, auto name, f.args().required<std::string>("name"));
  std::move(f).run_default([db, id = std::move(id), name = std::move(name)] { return lib::rename_folder(*db, id, name); });
}

void delete_folder(shell::CommandCall call) {
  LibraryFrame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto id, f.args().required<std::string>("id"));
  std::move(f).run_default([db, id = std::move(id)] { return lib::delete_folder(*db, id); });
}

void list_folders(shell::CommandCall call) {
  LibraryFrame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  std::move(f).run_default([db] { return lib::list_folders(*db); });
}

void move_assets_to_folder(shell::CommandCall call) {
  LibraryFrame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto asset_ids, f.args().required<std::vector<std::string>>("assetIds"));
  FRAME_TRY(f, auto folder_id, f.args().required<std::string>("folderId"));
  std::move(f).run_default(
      [db, asset_ids = std::move(asset_ids), folder_id = std::move(folder_id)] {
        return lib::move_assets_to_folder(*db, asset_ids, folder_id);
      },
      emit_after(std::string(kAssetsChanged)));
}

void create_collection(shell::CommandCall call) {
  LibraryFrame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto name, f.args().required<std::string>("name"));
  std::string id = base::ids::new_ulid_string();
  std::move(f).run_default(
      [db, id, name = std::move(name)]() -> Result<std::string> {
        TRY(lib::create_collection(*db, id, name));
        return id;
      },
      emit_after(std::string(kAssetsChanged)));
}

void list_collections(shell::CommandCall call) {
  LibraryFrame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  std::move(f).run_default([db] { return lib::list_collections(*db); });
}

void list_asset_collections(shell::CommandCall call) {
  LibraryFrame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto asset_id, f.args().required<std::string>("assetId"));
  std::move(f).run_default([db, asset_id = std::move(asset_id)] { return lib::list_asset_collections(*db, asset_id); });
}

void add_asset_to_collection(shell::CommandCall call) {
  LibraryFrame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto asset_id, f.args().required<std::string>("assetId"));
  FRAME_TRY(f, auto collection_id, f.args().required<std::string>("collectionId"));
  std::move(f).run_default(
      [db, asset_id = std::move(asset_id), collection_id = std::move(collection_id)] {
        return lib::add_asset_to_collection(*db, asset_id, collection_id);
      },
      emit_after(std::string(kAssetsChanged)));
}

void remove_asset_from_collection(shell::CommandCall call) {
  LibraryFrame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto asset_id, f.args().required<std::string>("assetId"));
  FRAME_TRY(f, auto collection_id, f.args().required<std::string>("collectionId"));
  std::move(f).run_default(
      [db, asset_id = std::move(asset_id), collection_id = std::move(collection_id)] {
        return lib::remove_asset_from_collection(*db, asset_id, collection_id);
      },
      emit_after(std::string(kAssetsChanged)));
}

}  // namespace lumenarch::commands
