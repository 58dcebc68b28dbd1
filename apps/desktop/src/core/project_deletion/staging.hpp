#pragma once
// Deleting a project's rows and files together. Files are renamed aside
// under a manifest first, the rows go in the caller's transaction, and only
// after the commit are the staged copies removed; whatever a stop leaves
// behind is finished or undone by the recovery.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "core/project_deletion/manifest.hpp"
#include "core/project_deletion/plan.hpp"

namespace lumenarch::db {
class DbState;
class Transaction;
}  // namespace lumenarch::db

namespace lumenarch::core::project_deletion {

enum class SettleMode { Restore, Finish };

// Renames every manifest file aside, then deletes the project row and the
// asset rows in the open transaction. The first failure ends it; files
// staged before it stay staged.
Status stage_and_delete_rows(db::Transaction& tx, const std::filesystem::path& root, const Manifest& manifest,
                             std::string_view project_id, std::span<const std::string> asset_ids);

// Puts the staged copies back (Restore) or removes them (Finish), then the
// manifest file. Stops at the first failure; a later call resumes.
Status settle_manifest(const std::filesystem::path& root, const std::filesystem::path& manifest_path,
                       const Manifest& manifest, SettleMode mode);

// The whole staged deletion inside the caller's immediate transaction, which
// is committed or rolled back before it returns. Success carries the text of
// a failed clean-up after the commit, if any.
Result<std::optional<std::string>> execute_staged_deletion(db::Transaction& tx, const std::filesystem::path& root,
                                                           std::string_view project_id, const DeletionPlan& plan);

// Finishes or undoes every deletion left in the staging folder: restores
// while the project row exists, finishes once it is gone.
Status recover_pending(db::DbState& db, const std::filesystem::path& root);

// Points of a staged deletion, in order, for tests that stop the process
// there. `index` is the file's position for FileStaged and FileSettled.
enum class StagedStep {
  OperationMade,    // 1
  ManifestBuilt,    // 2
  FolderCreated,    // 3
  FolderChecked,    // 4
  ManifestDrafted,  // 5, the temporary file written and synced
  ManifestWritten,  // 5, renamed into place and the folder synced
  FileStaged,       // 6.1, after each rename
  RowsDeleted,      // 6.3
  Committed,        // 7
  RolledBack,       // 8
  FileSettled,      // each file of a settling
  Settled,          // the manifest removed
};
using StagedStepHook = std::function<void(StagedStep, std::size_t index)>;
// Only tests set a hook; none by default.
void set_staged_step_hook(StagedStepHook hook);

}  // namespace lumenarch::core::project_deletion
