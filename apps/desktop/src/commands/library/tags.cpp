// Tags: the manual tag editor (which also records classification examples),
// an asset's tags and the tag list with counts.
#include <string>
#include <vector>

#include "base/vocabulary.hpp"
#include "commands/library/assets.hpp"
#include "commands/frame.hpp"
#include "core/library/tags.hpp"
#include "core/classification/tags.hpp"
#include "db/connection.hpp"

namespace lumenarch::commands {

namespace lib = core::library;

void set_asset_tags(shell::CommandCall call) {
  LibraryFrame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto asset_id, f.args().required<std::string>("assetId"));
  FRAME_TRY(f, auto names, f.args().required<std::vector<std::string>>("names"));
  FRAME_TRY(f, auto source, f.args().required<std::string>("source"));
  std::move(f).run_default(
      [db, asset_id = std::move(asset_id), names = std::move(names), source = std::move(source)] {
        return core::classification::set_asset_tags_manual(*db, asset_id, names, source);
      },
      emit_after(events::kAssetsChanged));
}

void list_asset_tags(shell::CommandCall call) {
  LibraryFrame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto asset_id, f.args().required<std::string>("assetId"));
  std::move(f).run_default([db, asset_id = std::move(asset_id)] { return lib::list_asset_tags(*db, asset_id); });
}

void list_tags(shell::CommandCall call) {
  LibraryFrame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto source, f.args().optional<std::string>("source"));
  FRAME_TRY(f, auto project_id, f.args().optional<std::string>("projectId"));
  std::move(f).run_default([db, source = std::move(source), project_id = std::move(project_id)] {
    return lib::list_tags(*db, source, project_id);
  });
}

}  // namespace lumenarch::commands
