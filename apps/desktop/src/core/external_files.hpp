#pragma once
// Files indexed where they lie outside the library: the external test and the
// stored-file operations used when a library asset is renamed.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace lumenarch::db {
class DbState;
}

namespace lumenarch::core::external_files {

// Whether the asset has an external_assets row; takes the database lock.
Result<bool> is_external_asset(db::DbState& db, std::string_view asset_id);

// The path a stored file takes when its asset is renamed to `new_name` (a
// file-name stem): the same folder, `new_name` and the old extension. When
// that name is taken by another file, `new_name`, "_" and the first 6
// characters of the id; when that is taken too, longer id prefixes and then
// a counter. The result is the stored path itself or a name where nothing
// exists, so a move to it never replaces another file.
std::filesystem::path rename_target_path(const std::filesystem::path& stored,
                                         std::string_view new_name, std::string_view asset_id);

// Moves `source` to `target` without replacing anything at `target`: a
// no-replace rename, else (another file system) an exclusive copy and the
// removal of the source. The copy's error is reported, or the removal's, in
// which case the copy is taken away again so the source stays the one file.
Status move_file(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace lumenarch::core::external_files
