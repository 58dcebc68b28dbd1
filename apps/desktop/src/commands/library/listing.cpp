// Asset listing: pages of the library, counts, reads by id, search, smart
// queries and pages of a collection.
#include "commands/library/listing.hpp"

#include <vector>

#include "commands/common_args.hpp"
#include "commands/frame.hpp"
#include "core/library/queries.hpp"
#include "core/settings/settings.hpp"
#include "db/connection.hpp"

namespace lumenarch::commands::library {

namespace lib = core::library;
using core::settings::SettingsState;

const ArgsInfo& ListAssetsArgs::args() {
  using A = ListAssetsArgs;
  static const ArgsInfo info = args_info<A>({optional<&A::folder_id>("folderId"), optional<&A::project_id>("projectId"),
                                             defaulted<&A::limit>("limit"), defaulted<&A::offset>("offset")});
  return info;
}

const ArgsInfo& SearchAssetsArgs::args() {
  using A = SearchAssetsArgs;
  static const ArgsInfo info = args_info<A>(
      {required<&A::query>("query"), optional<&A::project_id>("projectId"), defaulted<&A::limit>("limit")});
  return info;
}

const ArgsInfo& SmartListArgs::args() {
  using A = SmartListArgs;
  static const ArgsInfo info = args_info<A>({required<&A::query>("query"), optional<&A::project_id>("projectId"),
                                             defaulted<&A::limit>("limit"), defaulted<&A::offset>("offset")});
  return info;
}

const ArgsInfo& CollectionPageArgs::args() {
  using A = CollectionPageArgs;
  static const ArgsInfo info =
      args_info<A>({required<&A::collection_id>("collectionId"), optional<&A::project_id>("projectId"),
                    defaulted<&A::limit>("limit"), defaulted<&A::offset>("offset")});
  return info;
}

void list_assets(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto settings, f.state<SettingsState>("settings"));
  FRAME_TRY(f, auto a, f.args<ListAssetsArgs>());
  bool hide = hide_flag(*settings, a.project_id);
  std::move(f).run(
      [db, a = std::move(a), hide] {
        return lib::list_assets(*db, opt_view(a.folder_id), opt_view(a.project_id), hide, a.limit, a.offset);
      },
      write_asset_page);
}

void count_assets(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto settings, f.state<SettingsState>("settings"));
  FRAME_TRY(f, auto a, f.args<ProjectScopeArgs>());
  bool hide = hide_flag(*settings, a.project_id);
  std::move(f).run([db, a = std::move(a), hide] { return lib::count_assets(*db, opt_view(a.project_id), hide); });
}

void get_assets_by_ids(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<AssetIdsArgs>());
  std::move(f).run([db, a = std::move(a)] { return lib::get_assets_by_ids(*db, a.asset_ids); }, write_asset_list);
}

void search_assets(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto settings, f.state<SettingsState>("settings"));
  FRAME_TRY(f, auto a, f.args<SearchAssetsArgs>());
  bool hide = hide_flag(*settings, a.project_id);
  std::move(f).run(
      [db, a = std::move(a), hide] { return lib::search_assets(*db, a.query, opt_view(a.project_id), hide, a.limit); },
      write_asset_page);
}

void list_assets_smart(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto settings, f.state<SettingsState>("settings"));
  FRAME_TRY(f, auto a, f.args<SmartListArgs>());
  bool hide = hide_flag(*settings, a.project_id);
  std::move(f).run(
      [db, a = std::move(a), hide] {
        return lib::list_assets_by_smart_query(*db, a.query, opt_view(a.project_id), hide, a.limit, a.offset);
      },
      write_asset_page);
}

void list_assets_by_collection(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto settings, f.state<SettingsState>("settings"));
  FRAME_TRY(f, auto a, f.args<CollectionPageArgs>());
  bool hide = hide_flag(*settings, a.project_id);
  std::move(f).run(
      [db, a = std::move(a), hide] {
        return lib::list_assets_by_collection(*db, a.collection_id, opt_view(a.project_id), hide, a.limit, a.offset);
      },
      write_asset_page);
}

}  // namespace lumenarch::commands::library
