#pragma once
// Writes that remove an asset, change its name or move it to another folder,
// and the removal of an asset's files once its row is gone.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace lumenarch::db {
class Connection;
class DbState;
class WritePass;
}  // namespace lumenarch::db

namespace lumenarch::core::library {

// Soft-hides the asset's visible canvas nodes, in one project or in all.
// Runs on a connection the caller has locked (or inside its transaction).
Status hide_asset_canvas_nodes(db::Connection& conn, std::string_view asset_id,
                               std::optional<std::string_view> project_id);

// Deletes the asset row in one transaction, hiding its canvas nodes first,
// then removes its stored file and thumbnail unless the asset is external or
// another asset row still names the file. An unknown id succeeds. A file that
// should have gone and did not (missing, or refused by the guard of deletable
// library files) makes the answer an error that says so; the row is gone.
Status delete_asset_record(db::DbState& db, const std::filesystem::path& root, std::string_view asset_id);
// The same inside a write that holds the pass already.
Status delete_asset_record(const db::WritePass& held, db::DbState& db, const std::filesystem::path& root,
                           std::string_view asset_id);
// The same, answering the files left (as remove_asset_files) instead of
// failing for them: for callers that moved a file away on purpose.
Result<std::vector<std::string>> delete_asset_row(const db::WritePass& held, db::DbState& db,
                                                  const std::filesystem::path& root, std::string_view asset_id);

// Deletes each given file once, the stored path first, inside the caller's
// write pass, through the guard of deletable library files under `root`
// (the one project deletion uses): a file outside the library's store, behind
// a link, or not a regular file is left. Answers the files that should have
// gone and are still there or were never found, each "{path}: {why}".
std::vector<std::string> remove_asset_files(const std::filesystem::path& root,
                                            const std::optional<std::string>& store_path,
                                            const std::optional<std::string>& thumb_path);

// The error of a deletion whose row went while files named in `left` did not.
AppError files_left_error(const std::vector<std::string>& left);

// The file-name stem for a display name: characters that file systems refuse
// become "_", white space is trimmed, trailing dots and spaces go, at most 64
// characters are kept, and reserved device names get "_" and the id's first
// six characters. An empty result is the asset id.
std::string file_stem_for_name(std::string_view name, std::string_view asset_id);

// The user's rename: stores the name as given, marks it manual and, for a
// library file, renames the stored file and its thumbnail to the stem of the
// name without replacing any existing file.
Status rename_asset(db::DbState& db, std::string_view asset_id, std::string_view new_name);

// Automatic naming: writes the name only when the user never set one.
Result<bool> apply_auto_name(db::DbState& db, std::string_view asset_id, std::string_view name);

// Sets the folder of every given asset in one transaction; all or nothing.
Status move_assets_to_folder(db::DbState& db, std::span<const std::string> asset_ids,
                             std::string_view folder_id);

}  // namespace lumenarch::core::library
