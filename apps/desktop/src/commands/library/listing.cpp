// Asset listing: pages of the library, counts, reads by id, search, smart
// queries and pages of a collection.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/library/library.hpp"
#include "commands/frame.hpp"
#include "core/library/queries.hpp"
#include "core/settings/settings.hpp"
#include "db/connection.hpp"

namespace lumenarch::commands {

namespace lib = core::library;
using core::settings::SettingsState;

void list_assets(shell::CommandCall call) {
  LibraryFrame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto settings, f.state<SettingsState>("settings"));
  FRAME_TRY(f, auto folder_id, f.args().optional<std::string>("folderId"));
  FRAME_TRY(f, auto project_id, f.args().optional<std::string>("projectId"));
  FRAME_TRY(f, auto limit, f.args().optional<std::int64_t>("limit"));
  FRAME_TRY(f, auto offset, f.args().optional<std::int64_t>("offset"));
  bool hide = hide_flag(*settings, project_id);
  std::move(f).run(
      [db, folder_id = std::move(folder_id), project_id = std::move(project_id), hide, limit, offset] {
        return lib::list_assets(*db, opt_view(folder_id), opt_view(project_id), hide, limit.value_or(kDefaultPageLimit),
                                offset.value_or(0));
      },
      write_asset_page);
}

void count_assets(shell::CommandCall call) {
  LibraryFrame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto settings, f.state<SettingsState>("settings"));
  FRAME_TRY(f, auto project_id, f.args().optional<std::string>("projectId"));
  bool hide = hide_flag(*settings, project_id);
  std::move(f).run_default(
      [db, project_id = std::move(project_id), hide] { return lib::count_assets(*db, opt_view(project_id), hide); });
}

void get_assets_by_ids(shell::CommandCall call) {
  LibraryFrame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto ids, f.args().required<std::vector<std::string>>("assetIds"));
  std::move(f).run([db, ids = std::move(ids)] { return lib::get_assets_by_ids(*db, ids); }, write_asset_list);
}

void search_assets(shell::CommandCall call) {
  LibraryFrame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto settings, f.state<SettingsState>("settings"));
  FRAME_TRY(f, auto query, f.args().required<std::string>("query"));
  FRAME_TRY(f, auto project_id, f.args().optional<std::string>("projectId"));
  FRAME_TRY(f, auto limit, f.args().optional<std::int64_t>("limit"));
  bool hide = hide_flag(*settings, project_id);
  std::move(f).run(
      [db, query = std::move(query), project_id = std::move(project_id), hide, limit] {
        return lib::search_assets(*db, query, opt_view(project_id), hide, limit.value_or(kDefaultPageLimit));
      },
      write_asset_page);
}

void list_assets_smart(shell::CommandCall call) {
  LibraryFrame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto settings, f.state<SettingsState>("settings"));
  FRAME_TRY(f, auto query, f.args().required<std::string>("query"));
  FRAME_TRY(f, auto project_id, f.args().optional<std::string>("projectId"));
  FRAME_TRY(f, auto limit, f.args().optional<std::int64_t>("limit"));
  FRAME_TRY(f, auto offset, f.args().optional<std::int64_t>("offset"));
  bool hide = hide_flag(*settings, project_id);
  std::move(f).run(
      [db, query = std::move(query), project_id = std::move(project_id), hide, limit, offset] {
        return lib::list_assets_by_smart_query(*db, query, opt_view(project_id), hide, limit.value_or(kDefaultPageLimit),
                                               offset.value_or(0));
      },
      write_asset_page);
}

void list_assets_by_collection(shell::CommandCall call) {
  LibraryFrame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto settings, f.state<SettingsState>("settings"));
  FRAME_TRY(f, auto collection_id, f.args().required<std::string>("collectionId"));
  FRAME_TRY(f, auto project_id, f.args().optional<std::string>("projectId"));
  FRAME_TRY(f, auto limit, f.args().optional<std::int64_t>("limit"));
  FRAME_TRY(f, auto offset, f.args().optional<std::int64_t>("offset"));
  bool hide = hide_flag(*settings, project_id);
  std::move(f).run(
      [db, collection_id = std::move(collection_id), project_id = std::move(project_id), hide, limit, offset] {
        return lib::list_assets_by_collection(*db, collection_id, opt_view(project_id), hide,
                                              limit.value_or(kDefaultPageLimit), offset.value_or(0));
      },
      write_asset_page);
}

}  // namespace lumenarch::commands
