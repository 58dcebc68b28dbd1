// Asset listing: pages of the library, counts, reads by id, search, smart
// queries and pages of a collection.
#include "commands/library/listing.hpp"

#include <vector>

#include "commands/common_args.hpp"
#include "commands/frame.hpp"
#include "commands/library/listing_support.hpp"
#include "core/library/queries.hpp"
#include "core/settings/settings.hpp"
#include "db/connection.hpp"

namespace lumenarch::commands::library {

namespace lib = core::library;

// The table is a function-local static, built on the first call and then shared, so the returned
// reference stays valid. The quoted names are the JSON keys; a call that leaves out limit and
// offset keeps the struct's 500 and 0.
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

// The hide flag matters only without a projectId: a call that names a project always queries with
// hide false. The writer drops repeated sessions after the query has applied its arguments, so
// three rows of one session shrink a page of 500 to 498. The filter sees one page at a time; a
// session split over two pages shows up once in each.
void list_assets(shell::CommandCall call) {
  run_listing<ListAssetsArgs>(
      std::move(call),
      [](db::DbState& db, const ListAssetsArgs& a, bool hide) {
        return lib::list_assets(db, opt_view(a.folder_id), opt_view(a.project_id), hide, a.limit, a.offset);
      },
      write_asset_page);
}

// The query's number is written as it is: the session filter of write_asset_page does not run
// here.
void count_assets(shell::CommandCall call) {
  run_listing<ProjectScopeArgs>(
      std::move(call),
      [](db::DbState& db, const ProjectScopeArgs& a, bool hide) {
        return lib::count_assets(db, opt_view(a.project_id), hide);
      },
      write_json);
}

// Does not go through run_listing: no settings are read and no hide flag reaches the query.
// write_asset_list keeps assets that share a session, since the caller asked for them by id.
void get_assets_by_ids(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<AssetIdsArgs>());
  // `db` is a shared pointer captured by value, which keeps the state alive until the blocking
  // work is done.
  std::move(f).run([db, a = std::move(a)] { return lib::get_assets_by_ids(*db, a.asset_ids); }, write_asset_list);
}

// Passes no offset, so a longer result is reached only through a larger limit.
void search_assets(shell::CommandCall call) {
  run_listing<SearchAssetsArgs>(
      std::move(call),
      [](db::DbState& db, const SearchAssetsArgs& a, bool hide) {
        return lib::search_assets(db, a.query, opt_view(a.project_id), hide, a.limit);
      },
      write_asset_page);
}

void list_assets_smart(shell::CommandCall call) {
  run_listing<SmartListArgs>(
      std::move(call),
      [](db::DbState& db, const SmartListArgs& a, bool hide) {
        return lib::list_assets_by_smart_query(db, a.query, opt_view(a.project_id), hide, a.limit, a.offset);
      },
      write_asset_page);
}

// Pages and hides like list_assets, with the required collection id in place of the optional
// folder.
void list_assets_by_collection(shell::CommandCall call) {
  run_listing<CollectionPageArgs>(
      std::move(call),
      [](db::DbState& db, const CollectionPageArgs& a, bool hide) {
        return lib::list_assets_by_collection(db, a.collection_id, opt_view(a.project_id), hide, a.limit, a.offset);
      },
      write_asset_page);
}

}  // namespace lumenarch::commands::library
