#pragma once
// The import of files found in a project's workspace folder that the library
// does not know yet, made members of the project.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/library/paths.hpp"
#include "records/library_rows_json.hpp"

namespace lumenarch::db {
class DbState;
}

namespace lumenarch::core::library {

struct ProjectRefreshResult {
  std::vector<records::AssetRecord> imported;  // one per asset, order not significant
  std::int64_t new_memberships = 0;
};

// Imports each candidate whose path text is not yet the origin path of a
// library asset (external files do not count), with the exact duplicate
// check; a failed import is logged and skipped. The assets kept are made
// members of the project; its failure is the result, the imports stay.
Result<ProjectRefreshResult> refresh_project_files(db::DbState& db, const library::LibraryPaths& paths,
                                                   std::string_view project_id,
                                                   std::span<const std::filesystem::path> files);

}  // namespace lumenarch::core::library
