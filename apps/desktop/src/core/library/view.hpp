#pragma once
// The library grid in one read: the assets of the grid's filter (one listing
// chosen by a fixed precedence, unpaged), every membership of an asset in a
// project that is not archived, and the number of visible assets.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/error.hpp"
#include "json/enum.hpp"
#include "records/canvas_command_inputs.hpp"
#include "records/library_rows_json.hpp"

namespace lumenarch::db {
class DbState;
class Connection;
}  // namespace lumenarch::db

namespace lumenarch::json {
class Writer;
}

namespace lumenarch::core::library {

struct LibraryViewMembership {
  std::string asset_id;
  std::string project_id;

  void to_json(json::Writer& w) const;  // keys assetId, projectId
  bool operator==(const LibraryViewMembership&) const = default;
};

struct LibraryViewResult {
  std::vector<records::AssetRecord> assets;
  std::vector<LibraryViewMembership> memberships;
  std::int64_t total = 0;

  void to_json(json::Writer& w) const;  // keys assets, memberships, total
};

// The orders the grid offers. Ties are broken the same way on every page:
// newest by creation time then row, oldest its exact reverse, name by the
// interface's name order then newest.
enum class ViewSort { Newest, Oldest, Name };

inline const json::EnumInfo& json_enum(std::type_identity<ViewSort>) {
  static const json::EnumInfo info = json::make_enum<ViewSort>(
      {{"newest", ViewSort::Newest}, {"oldest", ViewSort::Oldest}, {"name", ViewSort::Name}});
  return info;
}

struct ViewPage {
  std::int64_t offset = 0;  // below 0 counts as 0
  std::int64_t limit = -1;  // below 0: to the end
  ViewSort sort = ViewSort::Newest;
  bool ids_only = false;  // the page's ids instead of its records
};

// One page of a view: what the whole listing would answer in that order
// from `offset` on, the memberships of the page's assets only, the library's
// total and how many assets the view holds.
struct LibraryViewPageResult {
  std::vector<records::AssetRecord> assets;
  std::vector<LibraryViewMembership> memberships;
  std::int64_t total = 0;
  std::int64_t count = 0;
  std::optional<std::vector<std::string>> ids;  // with ids_only, in place of assets

  void to_json(json::Writer& w) const;  // keys assets, memberships, total, count[, ids]
};

Result<LibraryViewPageResult> list_library_view_page(db::DbState& db, const records::LibraryViewFilter& filter,
                                                     const ViewPage& page);

// The visible assets with a caption or an annotation (of the project, when
// one is given) as row ids in `sort`, kept and mended as a view's order is;
// equal times the later row first, as their whole listing has them. `read`
// gets the order inside the snapshot it holds for.
Status prompted_order(db::DbState& db, const std::optional<std::string>& project_id, ViewSort sort,
                      const std::function<Status(db::Connection&, const std::vector<std::int64_t>&)>& read);

// A page of the whole library's visible assets newest first, with the hide
// flag those of no project: list_assets without folder or project. The
// pages come from the kept order as a view's do, so a deep one (the End
// key) costs its own rows; equal times in row order, as the creation
// index walks them.
Result<std::vector<records::AssetRecord>> list_library_newest(db::DbState& db, bool hide_project_assets,
                                                              std::int64_t limit, std::int64_t offset);

// Makes the whole library's orders (and the captioned view's newest, and
// with the hide flag the default view's) and keeps them, so the End key in
// the grid and the first choice of another order after a start read them
// from memory; for a thread of its own at start. Failures are left alone.
void prime_view_orders(db::DbState& db, bool hide_project_assets = false);

// Listing, count and memberships: three separate reads under the lock. All
// library calls go without project, hide flag off, no limit, offset 0.
Result<LibraryViewResult> list_library_view(db::DbState& db, const records::LibraryViewFilter& filter);

// Every membership of an asset in a project that is not archived, in the
// database's row order.
Result<std::vector<LibraryViewMembership>> read_memberships(db::DbState& db);

}  // namespace lumenarch::core::library
