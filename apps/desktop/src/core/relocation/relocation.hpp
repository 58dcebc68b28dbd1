#pragma once
// Moving the library to another folder: the copy made while the program
// runs, the stored-path rewrite, and the start-up repair and clean-up of
// the default location after a finished move.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "core/library/paths.hpp"
#include "db/connection.hpp"

namespace lumenarch::core::relocation {

// The payload of "library://migrate-progress".
struct MigrateProgress {
  std::string stage;  // "images", "layers", "thumbnails", "copy" or "db"
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};

// Where progress goes (the caller sends it to the interface).
using ProgressSink = std::function<void(const MigrateProgress&)>;

// Name of the record a finished relocation leaves in the default location.
inline constexpr std::string_view kMarkerFile = "library-relocated.json";

// Copies the library to `new_root` and rewrites the copy's stored paths;
// answers the absolute new root. The current library is only read.
Result<std::string> relocate_library(const library::LibraryPaths& current, std::string_view new_root,
                                     db::DbState& db, const ProgressSink& sink);

// The root made absolute without looking at the disk: joined to the working
// folder when relative, "." and repeated separators dropped, ".." kept.
Result<std::filesystem::path> absolute_lexical(const std::filesystem::path& p);

// Non-folder entries of the whole tree (links counted, not followed).
Result<std::uint64_t> count_files(const std::filesystem::path& dir);

// Copies the tree, files replacing files of the same name, links followed;
// reports "copy" progress every 50th file and at the last.
Status copy_tree(const std::filesystem::path& from, const std::filesystem::path& to, std::uint64_t& done,
                 std::uint64_t total, const ProgressSink& sink);

// Rewrites stored paths under old_root/images and old_root/thumbnails to the
// same places under new_root: a true prefix rewrite ending at a separator, in
// the asset columns and in the path strings of the JSON columns. Answers the
// number of rows changed.
Result<std::int64_t> rewrite_store_paths(db::Connection& conn, const std::filesystem::path& old_root,
                                         const std::filesystem::path& new_root);

// The text as a JSON string literal without its quotation marks.
std::string json_escaped(std::string_view text);

void emit_progress(const ProgressSink& sink, const MigrateProgress& p);
void report_progress(const ProgressSink& sink, std::string_view stage, std::uint64_t done, std::uint64_t total);

// "目标目录不可写：{}" for a failed probe write.
Status dir_not_writable_error(const Status& probe);

// Whether `root` is the default location, both made absolute and compared
// component by component.
bool is_default_location(const std::filesystem::path& root, const std::filesystem::path& default_root);

// The start-up repair of paths that still point into the default location.
Result<std::int64_t> repair_paths_after_relocation(db::DbState& db, const std::filesystem::path& default_root,
                                                   const std::filesystem::path& root_in_use);

// Records that the library moved from `old_root` to `new_root`; written into
// the default location once a relocation from there has succeeded.
Status write_relocation_marker(const std::filesystem::path& default_root, const std::filesystem::path& old_root,
                               const std::filesystem::path& new_root);

// Why the default location's library files may not be removed yet, or
// nothing when the clean-up is safe: a marker from a finished relocation
// names the default location and the root in use, the database in use is at
// the latest version, and every stored file and thumbnail it names lies
// under the root in use and exists.
std::optional<std::string> cleanup_refusal(db::DbState& db, const std::filesystem::path& default_root,
                                           const std::filesystem::path& root_in_use);

// Removes images, layers, thumbnails and the three database files from the
// default location, never one that is or contains the root in use, and then
// the marker. Does nothing unless cleanup_refusal finds nothing. Failures are
// ignored.
void remove_default_location_files(db::DbState& db, const std::filesystem::path& default_root,
                                   const std::filesystem::path& root_in_use);

}  // namespace lumenarch::core::relocation
