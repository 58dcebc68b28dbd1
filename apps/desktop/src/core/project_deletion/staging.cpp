/*
 * Carries out a deletion plan so that files and rows either both go or both stay, even across a
 * crash. A manifest naming the files is made durable first; then each file is renamed to a staged
 * name beside itself, the rows are deleted and the transaction is committed. After the commit the
 * staged files are unlinked; after a failure they are renamed back. The manifest is removed last,
 * so one still on disk marks unsettled work, and recovery picks the direction by whether the
 * project's row still exists.
 */
#include "core/project_deletion/staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/ids.hpp"
#include "core/project_deletion/paths.hpp"
#include "db/connection.hpp"
#include "db/transaction.hpp"

namespace lumenarch::core::project_deletion {

namespace stdfs = std::filesystem;
namespace bfs = base::fs;

namespace {

// One hook for the whole process, empty until set_staged_step_hook stores one.
StagedStepHook& step_hook() {
  static StagedStepHook hook;
  return hook;
}

// Does nothing without a hook. The index is the file's position in the manifest for FileStaged and
// FileSettled, and 0 for the other steps.
void at(StagedStep step, std::size_t index = 0) {
  if (const StagedStepHook& hook = step_hook()) hook(step, index);
}

// lstat does not follow links, so a dangling link still counts as something occupying the name.
bool exists_here(const stdfs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

bool is_eexist(const AppError& e) { return e.io_error() && e.io_error()->code == EEXIST; }

// Syncing a file does not make its name durable; the entry belongs to the folder, which needs its
// own fsync.
Status sync_dir(const stdfs::path& dir) {
  bfs::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(AppError::io_errno());
  if (::fsync(fd.get()) != 0) return fail(AppError::io_errno());
  return {};
}

// The manifest goes to a temporary name, is synced, renamed into place and
// the folder synced, so recovery never meets half a manifest and a power cut
// cannot keep the renames that follow without it.
Status write_manifest(const stdfs::path& staging, const stdfs::path& manifest_path, const Manifest& m) {
  TRY_ASSIGN(std::string bytes, m.to_json());
  stdfs::path draft = manifest_path;
  draft += ".tmp";
  {
    TRY_ASSIGN(bfs::UniqueFd fd, bfs::create_exclusive(draft, 0666));
    // Each step runs only if the one before succeeded, so `st` keeps the first error. release()
    // hands the descriptor to close, whose result is checked, and stops UniqueFd from closing it
    // again.
    Status st = bfs::write_all(fd.get(), bytes);
    if (st && ::fsync(fd.get()) != 0) st = fail(AppError::io_errno());
    if (st && ::close(fd.release()) != 0) st = fail(AppError::io_errno());
    if (!st) {
      ::unlink(draft.c_str());
      return st;
    }
  }
  at(StagedStep::ManifestDrafted);
  if (Status st = bfs::rename_noreplace(draft, manifest_path); !st) {
    ::unlink(draft.c_str());
    return st;
  }
  TRY(sync_dir(staging));
  at(StagedStep::ManifestWritten);
  return {};
}

// "{error}；文件恢复未完成：{restore error}"
AppError restore_incomplete(std::string_view error, const AppError& restore) {
  return AppError::other(fmt::format("{}；文件恢复未完成：{}", error, restore.display()));
}

}  // namespace

void set_staged_step_hook(StagedStepHook hook) { step_hook() = std::move(hook); }

// Does not undo its own work: on an error the files before position i stay staged, and the caller
// must roll back and settle with Restore. Staged names depend on the position, the third file
// getting `-2` at its end, so the manifest's order must not change between staging and settling.
Status stage_and_delete_rows(db::Transaction& tx, const stdfs::path& root, const Manifest& manifest,
                             std::string_view project_id, std::span<const std::string> asset_ids) {
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    const stdfs::path file(manifest.files[i]);
    // Checked again although the plan did so, because the file may have been replaced or moved
    // since.
    TRY(guard_deletable_file(root, file));
    const stdfs::path staged = staged_name(file, manifest.operation, i);
    if (exists_here(staged)) return fail(AppError::other("删除暂存路径冲突"));
    // Never over something that appeared since the check.
    if (Status st = bfs::rename_noreplace(file, staged); !st) {
      if (is_eexist(st.error())) return fail(AppError::other("删除暂存路径冲突"));
      return st;
    }
    at(StagedStep::FileStaged, i);
  }
  TRY(tx->execute("DELETE FROM projects WHERE id=?1", project_id));
  for (const std::string& id : asset_ids) TRY(tx->execute("DELETE FROM assets WHERE id=?1", id));
  at(StagedStep::RowsDeleted);
  return {};
}

// Can be repeated after an interruption: files already settled are passed over, and an early
// return leaves the manifest for another try. Restore belongs to a transaction that did not
// commit, Finish to one that did.
Status settle_manifest(const stdfs::path& root, const stdfs::path& manifest_path, const Manifest& manifest,
                       SettleMode mode) {
  // The operation becomes part of file names, and the manifest may have been read from disk, so
  // its form is checked before use.
  if (!is_operation_id(manifest.operation)) return fail(AppError::other("删除恢复记录无效"));
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    const stdfs::path file(manifest.files[i]);
    const stdfs::path staged = staged_name(file, manifest.operation, i);
    // Nothing is staged here. For Finish the file is already gone; for Restore it was never moved
    // or is already back, unless the original is missing too, which is an error.
    if (!exists_here(staged)) {
      if (mode == SettleMode::Restore && !exists_here(file)) {
        return fail(AppError::other(fmt::format("删除恢复文件缺失：{}", manifest.files[i])));
      }
      continue;
    }
    TRY(guard_deletable_file(root, staged));
    const auto fparts = bfs::components(file);
    // The original path must end in a real name: `/lib/images/` has an empty last name and
    // `/lib/images/..` ends in the parent, and both are refused.
    const bool named = !fparts.empty() && fparts.back() != "/" && fparts.back() != ".." &&
                       !file.filename().empty();
    if (!named || !bfs::same_path(file.parent_path(), staged.parent_path())) {
      return fail(AppError::other("删除恢复路径无效"));
    }
    if (mode == SettleMode::Restore) {
      // When both files exist neither is touched. The rename that does not replace also covers a
      // file appearing after the check.
      const AppError conflict = AppError::other(fmt::format("恢复冲突，已保留暂存文件：{}", staged.native()));
      if (exists_here(file)) return fail(conflict);
      if (Status st = bfs::rename_noreplace(staged, file); !st) {
        if (is_eexist(st.error())) return fail(conflict);
        return st;
      }
    } else if (::unlink(staged.c_str()) != 0) {
      return fail(AppError::io_errno());
    }
    at(StagedStep::FileSettled, i);
  }
  // Reached only when each file is settled. Removing the manifest earlier would leave staged files
  // that recovery cannot find.
  if (::unlink(manifest_path.c_str()) != 0) return fail(AppError::io_errno());
  at(StagedStep::Settled);
  return {};
}

// Has three outcomes: an error means the deletion did not go through, an empty optional means it
// is complete, and a text means the rows are gone but clearing the staged files failed with that
// message.
Result<std::optional<std::string>> execute_staged_deletion(db::Transaction& tx, const stdfs::path& root,
                                                           std::string_view project_id, const DeletionPlan& plan) {
  const std::string operation = base::ids::new_ulid_string();
  at(StagedStep::OperationMade);
  Manifest manifest{std::string(project_id), operation, {}};
  manifest.files.reserve(plan.files.size());
  for (const stdfs::path& f : plan.files) manifest.files.push_back(f.native());
  at(StagedStep::ManifestBuilt);

  const stdfs::path staging = root / kStagingFolder;
  const stdfs::path manifest_path = staging / (operation + ".json");
  Status prepared = bfs::create_dir_all(staging);
  if (prepared) at(StagedStep::FolderCreated);
  if (prepared) prepared = check_staging_folder(root, staging);
  if (prepared) at(StagedStep::FolderChecked);
  if (prepared) prepared = write_manifest(staging, manifest_path, manifest);
  // No file has been moved yet, so a rollback is enough. A manifest left by a failed folder sync
  // is harmless: recovery finds the project and the originals in place and just removes it.
  if (!prepared) {
    (void)tx.rollback();
    return fail(std::move(prepared).error());
  }

  Status staged = stage_and_delete_rows(tx, root, manifest, project_id, plan.exclusive_asset_ids);
  if (staged) {
    Status committed = tx.commit();
    if (committed) {
      at(StagedStep::Committed);
      // The deletion stands; leftovers wait for the next recovery.
      Status cleaned = settle_manifest(root, manifest_path, manifest, SettleMode::Finish);
      if (!cleaned) return std::optional<std::string>(cleaned.error().display());
      return std::optional<std::string>();
    }
    Status restored = settle_manifest(root, manifest_path, manifest, SettleMode::Restore);
    if (restored) return fail(std::move(committed).error());
    // A database error is shown by its own text when joined with the restore error.
    const DbError* db = committed.error().db_error();
    return fail(restore_incomplete(db ? db->display() : committed.error().display(), restored.error()));
  }

  // The rows come back before the files. If the rollback fails, files and manifest stay as they
  // are, and recovery decides later from the project's row.
  if (Status rolled = tx.rollback(); !rolled) return fail(std::move(rolled).error());
  at(StagedStep::RolledBack);
  Status restored = settle_manifest(root, manifest_path, manifest, SettleMode::Restore);
  if (restored) return fail(std::move(staged).error());
  return fail(restore_incomplete(staged.error().display(), restored.error()));
}

// Settles what an interrupted deletion left behind, holding the connection's lock from before the
// folder is read until the return. The first failure ends the run; manifests not yet reached stay
// for the next call.
Status recover_pending(db::DbState& db, const stdfs::path& root) {
  const stdfs::path staging = root / kStagingFolder;
  struct stat st;
  if (::stat(staging.c_str(), &st) != 0) return {};
  TRY(check_staging_folder(root, staging));

  auto conn = db.lock();
  // Names are collected first because settling unlinks manifests in this same folder, and an
  // iterator need not cope with entries vanishing under it.
  std::vector<stdfs::path> entries;
  {
    std::error_code ec;
    stdfs::directory_iterator it(staging, ec);
    if (ec) return fail(AppError::io_errno(ec.value()));
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
      if (ec) return fail(AppError::io_errno(ec.value()));
      entries.push_back(it->path());
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops before its
    // own check and the error is seen here.
    if (ec) return fail(AppError::io_errno(ec.value()));
  }
  for (const stdfs::path& entry : entries) {
    const std::string name = entry.filename().native();
    // Has to come before the extension test: the extension of `x.json.tmp` is `.tmp`, so a draft
    // would be skipped there and never removed.
    if (name.ends_with(".json.tmp")) {
      // A manifest that never reached its name: nothing was staged under it.
      if (::unlink(entry.c_str()) != 0 && errno != ENOENT) return fail(AppError::io_errno());
      continue;
    }
    if (entry.extension() != ".json") continue;
    TRY_ASSIGN(std::string bytes, bfs::read_file(entry));
    TRY_ASSIGN(Manifest manifest, read_manifest(bytes));
    // The project's row goes in the same transaction as the asset rows, so it tells whether the
    // commit happened: still there means the files go back, gone means they are removed.
    TRY_ASSIGN(bool exists, conn->query_row(
                                "SELECT EXISTS(SELECT 1 FROM projects WHERE id=?1)",
                                [](const db::Row& r) { return r.get_bool(0); }, manifest.project));
    TRY(settle_manifest(root, entry, manifest, exists ? SettleMode::Restore : SettleMode::Finish));
  }
  return {};
}

}  // namespace lumenarch::core::project_deletion
