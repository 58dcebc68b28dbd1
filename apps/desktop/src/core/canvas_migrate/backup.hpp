#pragma once
// The rehearsal copy: a verified online backup of a library database,
// written only below a "canvas-migrate-copy-" folder and never over a file.
// Also the path resolution and the read-only open the other commands share.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "db/connection.hpp"

namespace lumenarch::core::canvas_migrate {

inline constexpr std::string_view kRehearsalPrefix = "canvas-migrate-copy-";
inline constexpr int kBackupPagesPerStep = 64;

// The canonical absolute path of an existing regular file.
Result<std::filesystem::path> resolve_database_path(const std::filesystem::path& path);

// Whether the folder, or one above it, has a name with the rehearsal prefix
// (names that are not UTF-8 do not count).
bool in_rehearsal_folder(const std::filesystem::path& canonical_folder);

// Read-only, no mutex, foreign keys on; behind its own lock.
Result<db::DbHandle> open_read_only(const std::filesystem::path& path);

// Read-write on an existing (just created) target file; nothing run on it.
Result<std::unique_ptr<db::Connection>> open_backup_target(const std::filesystem::path& target);

// The first row of "PRAGMA integrity_check".
Result<std::string> check_copy_integrity(db::Connection& target);

// Points inside the command that only tests use.
struct BackupSeams {
  // After the destination was found free and before the target is created.
  std::function<void()> before_target_create;
};

// The backup target's path on success.
Result<std::string> backup_copy(const std::filesystem::path& source, const std::filesystem::path& destination,
                                const BackupSeams& seams = {});

}  // namespace lumenarch::core::canvas_migrate
