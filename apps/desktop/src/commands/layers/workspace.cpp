/*
 * Connects the workspace commands to the core store, which does the reading and writing. Save and
 * load need both the library root and the database, while the id listing needs the database alone.
 * None of the three attaches an event to its job.
 */
#include "commands/layers/workspace.hpp"

#include <utility>

#include "commands/common_args.hpp"
#include "commands/frame.hpp"
#include "core/layers/workspace_store.hpp"
#include "core/library/paths.hpp"
#include "db/connection.hpp"

namespace lumenarch::commands::layers {

namespace store = core::layers;

const ArgsInfo& SaveWorkspaceArgs::args() {
  using A = SaveWorkspaceArgs;
  static const ArgsInfo info = args_info<A>({required<&A::asset_id>("assetId"), required<&A::workspace>("workspace")});
  return info;
}

void layer_workspace_save(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto paths, f.state<core::library::LibraryPaths>("paths"));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<SaveWorkspaceArgs>());
  // The root is copied out of the paths state, so the job carries its own copy next to the
  // database handle and the moved arguments.
  std::move(f).run([db, root = paths->root, a = std::move(a)] {
    return store::save_workspace(root, *db, a.asset_id, a.workspace);
  });
}

void layer_workspace_load(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto paths, f.state<core::library::LibraryPaths>("paths"));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<AssetIdArgs>());
  std::move(f).run([db, root = paths->root, a = std::move(a)] { return store::load_workspace(root, *db, a.asset_id); });
}

void layer_workspace_asset_ids(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  // Takes no arguments, so none are read from the call.
  std::move(f).run([db] { return store::workspace_asset_ids(*db); });
}

}  // namespace lumenarch::commands::layers
