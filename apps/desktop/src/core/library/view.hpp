#pragma once
// The library grid in one read: the assets of the grid's filter (one listing
// chosen by a fixed precedence, unpaged), every membership of an asset in a
// project that is not archived, and the number of visible assets.
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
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

// Listing, count and memberships: three separate reads under the lock. All
// library calls go without project, hide flag off, no limit, offset 0.
Result<LibraryViewResult> list_library_view(db::DbState& db, const records::LibraryViewFilter& filter);

// Every membership of an asset in a project that is not archived, in the
// database's row order.
Result<std::vector<LibraryViewMembership>> read_memberships(db::DbState& db);

}  // namespace lumenarch::core::library
