#pragma once
// One asset leaving a project or the library: kept in the library, returned
// to where it was imported from, or deleted with its files.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace lumenarch::json {
class Writer;
}
namespace lumenarch::db {
class DbState;
}

namespace lumenarch::core::projects {

enum class AssetDeleteMode { Keep, MoveOut, Delete };

// Exactly "keep", "move_out" or "delete".
std::optional<AssetDeleteMode> parse_asset_delete_mode(std::string_view text);

struct AssetDeleteOutcome {
  std::uint64_t deleted_assets = 0;
  std::uint64_t removed_members = 0;
  std::uint64_t moved_files = 0;
  std::vector<std::string> failed_moves;
  void to_json(json::Writer& w) const;
};

// Whether an origin path lies in one of the program's own temporary
// folders, ASCII case ignored and backslashes read as slashes.
bool is_own_temporary_path(std::string_view origin_path);

// A move back never replaces a file, and a stored file another asset still
// names is copied back rather than taken from it.
Result<AssetDeleteOutcome> delete_asset_with_mode(db::DbState& db, const std::filesystem::path& root,
                                                  std::string_view asset_id, AssetDeleteMode mode,
                                                  const std::optional<std::string>& project_id);

}  // namespace lumenarch::core::projects
