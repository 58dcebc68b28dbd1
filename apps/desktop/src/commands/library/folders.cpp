// Folders, smart folders and collections.
#include "commands/library/folders.hpp"

#include "base/ids.hpp"
#include "base/vocabulary.hpp"
#include "commands/common_args.hpp"
#include "commands/frame.hpp"
#include "core/library/asset_edit.hpp"
#include "core/library/folders.hpp"
#include "db/connection.hpp"

namespace lumenarch::commands::library {

namespace lib = core::library;

// parentId may be left out; the empty optional is handed on to the core call as it is.
const ArgsInfo& CreateFolderArgs::args() {
  using A = CreateFolderArgs;
  static const ArgsInfo info = args_info<A>({required<&A::name>("name"), optional<&A::parent_id>("parentId")});
  return info;
}

// The query is taken as plain text and passed on without being parsed here.
const ArgsInfo& CreateSmartFolderArgs::args() {
  using A = CreateSmartFolderArgs;
  static const ArgsInfo info = args_info<A>({required<&A::name>("name"), required<&A::smart_query>("smartQuery")});
  return info;
}

const ArgsInfo& RenameFolderArgs::args() {
  using A = RenameFolderArgs;
  static const ArgsInfo info = args_info<A>({required<&A::id>("id"), required<&A::name>("name")});
  return info;
}

// Both keys are required, so a request without a target folder fails while its arguments are
// parsed, before any asset is moved.
const ArgsInfo& MoveAssetsArgs::args() {
  using A = MoveAssetsArgs;
  static const ArgsInfo info = args_info<A>({required<&A::asset_ids>("assetIds"), required<&A::folder_id>("folderId")});
  return info;
}

// Shared by the add and remove commands, so a change to a key here changes both.
const ArgsInfo& CollectionMemberArgs::args() {
  using A = CollectionMemberArgs;
  static const ArgsInfo info =
      args_info<A>({required<&A::asset_id>("assetId"), required<&A::collection_id>("collectionId")});
  return info;
}

void create_folder(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<CreateFolderArgs>());
  // The id is made here, so the answered id is the one inserted.
  std::string id = base::ids::new_ulid_string();
  // The return type is spelled out because the two exits differ: TRY leaves with an error, while
  // the last line returns a string. Deduction could not join them.
  std::move(f).run([db, id, a = std::move(a)]() -> Result<std::string> {
    TRY(lib::create_folder(*db, id, a.name, a.parent_id));
    return id;
  });
}

void create_smart_folder(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<CreateSmartFolderArgs>());
  std::string id = base::ids::new_ulid_string();
  // As in create_folder, one id serves both the insert and the answer, and it is answered only if
  // the insert succeeded.
  std::move(f).run([db, id, a = std::move(a)]() -> Result<std::string> {
    TRY(lib::create_smart_folder(*db, id, a.name, a.smart_query));
    return id;
  });
}

void rename_folder(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<RenameFolderArgs>());
  // The id and the name are both strings, so swapping them would still compile; the id comes
  // first.
  std::move(f).run([db, a = std::move(a)] { return lib::rename_folder(*db, a.id, a.name); });
}

void delete_folder(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<IdArgs>());
  std::move(f).run([db, a = std::move(a)] { return lib::delete_folder(*db, a.id); });
}

// Takes no arguments, so none are parsed and the work needs only the database handle.
void list_folders(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  std::move(f).run([db] { return lib::list_folders(*db); });
}

void move_assets_to_folder(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<MoveAssetsArgs>());
  // write_json is named here because the event step is the parameter after it. The event is given
  // no payload, so it does not say which assets moved.
  std::move(f).run([db, a = std::move(a)] { return lib::move_assets_to_folder(*db, a.asset_ids, a.folder_id); },
                   write_json, emit_after(events::kAssetsChanged));
}

void create_collection(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<NameArgs>());
  // Made outside the work and copied into it, following create_folder.
  std::string id = base::ids::new_ulid_string();
  // Unlike the two folder creators, this one also passes an event step, so a new collection is
  // announced through the assets event.
  std::move(f).run(
      [db, id, a = std::move(a)]() -> Result<std::string> {
        TRY(lib::create_collection(*db, id, a.name));
        return id;
      },
      write_json, emit_after(events::kAssetsChanged));
}

void list_collections(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  // A listing passes only the work to run: no writer is named and no event step follows.
  std::move(f).run([db] { return lib::list_collections(*db); });
}

void list_asset_collections(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<AssetIdArgs>());
  std::move(f).run([db, a = std::move(a)] { return lib::list_asset_collections(*db, a.asset_id); });
}

void add_asset_to_collection(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<CollectionMemberArgs>());
  // The asset id goes before the collection id, here and in the removal below. Both are strings,
  // so the compiler would not catch a swap.
  std::move(f).run([db, a = std::move(a)] { return lib::add_asset_to_collection(*db, a.asset_id, a.collection_id); },
                   write_json, emit_after(events::kAssetsChanged));
}

void remove_asset_from_collection(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<CollectionMemberArgs>());
  // Passes the same event as the addition, so a listener handles both changes in one place.
  std::move(f).run(
      [db, a = std::move(a)] { return lib::remove_asset_from_collection(*db, a.asset_id, a.collection_id); },
      write_json, emit_after(events::kAssetsChanged));
}

}  // namespace lumenarch::commands::library
