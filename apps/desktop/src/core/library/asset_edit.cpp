/*
 * Deletes, renames and refolders assets while keeping database rows and files on disk in step. The
 * two file operations run in opposite orders: a deletion commits the row's removal and then
 * unlinks files, while a rename moves the files, then updates the row, and moves them back if the
 * update fails. The write pass is taken before the connection lock and covers the file work as
 * well, whereas the lock is held just for the database steps. For an external asset only the
 * database changes.
 */
#include "core/library/asset_edit.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "base/vocabulary.hpp"
#include "core/external/files.hpp"
#include "core/project_deletion/paths.hpp"
#include "db/connection.hpp"
#include "db/transaction.hpp"

namespace lumenarch::core::library {

namespace stdfs = std::filesystem;
namespace bfs = base::fs;
namespace utf8 = base::utf8;

namespace {

constexpr std::string_view kLogTarget = log_targets::kLibrary;

// The path columns as stored text; a NULL column is an empty optional.
struct StoredPaths {
  std::optional<std::string> store_path;
  std::optional<std::string> thumb_path;
};

// The asset's two paths; absent when there is no row.
Result<std::optional<StoredPaths>> read_paths(db::Connection& conn, std::string_view asset_id) {
  TRY_ASSIGN(db::Statement st, conn.prepare_cached("SELECT store_path, thumb_path FROM assets WHERE id = ?1"));
  TRY(st.bind_all(asset_id));
  TRY_ASSIGN(bool has_row, st.step());
  if (!has_row) return std::optional<StoredPaths>{};
  db::Row row = st.row();
  StoredPaths paths;
  TRY_ASSIGN(paths.store_path, row.get_opt_text(0));
  TRY_ASSIGN(paths.thumb_path, row.get_opt_text(1));
  return std::optional<StoredPaths>(std::move(paths));
}

// Several rows may share one file (duplicates merged on import, copies made
// by other subsystems); a file stays while any row still names it.
Result<bool> path_still_named(db::Connection& conn, const std::string& path) {
  // Compares the path as text against all three path columns. In a deletion it runs after the
  // asset's own row is gone, so a match means another row.
  return conn.query_row(
      "SELECT EXISTS(SELECT 1 FROM assets WHERE store_path = ?1 OR thumb_path = ?1 OR origin_path = ?1)",
      [](db::Row r) { return r.get_bool(0); }, path);
}

bool is_replaced_char(char32_t c) {
  switch (c) {
    case U'/': case U'\\': case U':': case U'*': case U'?':
    case U'"': case U'<': case U'>': case U'|':
      return true;
    default:
      // Control characters: 0x00 to 0x1F, then DEL and the range up to 0x9F.
      return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
  }
}

// Windows device names, in upper case because the candidate is upper-cased before the comparison.
constexpr std::array<std::string_view, 22> kReservedNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

// Tells a name collision from other failures; an error that carries no I/O error is not a
// collision.
bool is_eexist(const AppError& e) {
  const IoError* io = e.io_error();
  return io && io->code == EEXIST;
}

// Moves a file to the rename target of `stem`. A name taken between the
// choice and the move (by another program) sends the search on instead of
// failing; a move never replaces a file.
Result<stdfs::path> move_to_stem(const stdfs::path& from, std::string_view stem, std::string_view asset_id) {
  constexpr int kAttempts = 4;
  // Each round asks for a new target. A collision in rounds one to three starts the next round;
  // one in the fourth, or a different error in any round, is returned.
  for (int attempt = 1;; ++attempt) {
    TRY_ASSIGN(stdfs::path target, external::rename_target_path(from, stem, asset_id));
    // The file already has the wanted name, so nothing moves; rename_asset recognises this case by
    // comparing the two paths again.
    if (bfs::same_path(target, from)) return target;
    Status moved = external::move_file(from, target);
    if (moved) return target;
    if (!is_eexist(moved.error()) || attempt == kAttempts) return fail(std::move(moved).error());
  }
}

}  // namespace

Status hide_asset_canvas_nodes(db::Connection& conn, std::string_view asset_id,
                               std::optional<std::string_view> project_id) {
  const std::int64_t now = base::time::now_unix_seconds();
  // An empty project id is bound as NULL and matches all projects. Nodes hidden earlier are
  // skipped, so they keep their first hidden_at.
  TRY(conn.execute(
      "UPDATE canvas_nodes SET hidden_at = ?3, updated_at = ?3\n"
      "         WHERE asset_id = ?1 AND (?2 IS NULL OR project_id = ?2) AND hidden_at IS NULL",
      asset_id, project_id, now));
  return {};
}

Status delete_asset_record(db::DbState& db, const stdfs::path& root, std::string_view asset_id) {
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  return delete_asset_record(pass, db, root, asset_id);
}

Status delete_asset_record(const db::WritePass& held, db::DbState& db, const stdfs::path& root,
                           std::string_view asset_id) {
  // Files left behind turn into an error after the row has been committed away, so a failure from
  // this function does not prove that the asset still exists.
  TRY_ASSIGN(const std::vector<std::string> left, delete_asset_row(held, db, root, asset_id));
  if (!left.empty()) return fail(files_left_error(left));
  return {};
}

Result<std::vector<std::string>> delete_asset_row(const db::WritePass&, db::DbState& db, const stdfs::path& root,
                                                  std::string_view asset_id) {
  bool external = false;
  StoredPaths to_remove;
  {
    auto conn = db.lock();
    TRY_ASSIGN(external, conn->query_row("SELECT EXISTS(SELECT 1 FROM external_assets WHERE asset_id=?1)",
                                         [](db::Row r) { return r.get_bool(0); }, asset_id));
    TRY_ASSIGN(std::optional<StoredPaths> paths, read_paths(conn.conn(), asset_id));
    // With an unknown id both paths stay empty, the DELETE matches nothing and no file is touched.
    if (paths) to_remove = std::move(*paths);

    // Returning early before the commit also skips the file removal below, so files are unlinked
    // only after the row's deletion has been committed.
    TRY_ASSIGN(auto tx, db::Transaction::begin(conn.conn(), db::TxMode::Deferred));
    TRY(hide_asset_canvas_nodes(conn.conn(), asset_id, std::nullopt));
    TRY(conn->execute("DELETE FROM assets WHERE id = ?1", asset_id));
    // Decided inside the transaction, under the same lock as the delete, so
    // no other write can start naming the file before the decision.
    if (!external) {
      // Example: assets A and B share one stored file. Deleting A finds B's row and clears the
      // path here, so the file stays; deleting B later finds no other row and the file goes.
      for (std::optional<std::string>* p : {&to_remove.store_path, &to_remove.thumb_path}) {
        if (!*p) continue;
        TRY_ASSIGN(bool named, path_still_named(conn.conn(), **p));
        if (named) {
          log::info(kLogTarget, "keeping {}: another asset still uses it", **p);
          p->reset();
        }
      }
    }
    TRY(tx.commit());
  }
  if (external) return std::vector<std::string>{};
  return remove_asset_files(root, to_remove.store_path, to_remove.thumb_path);
}

std::vector<std::string> remove_asset_files(const stdfs::path& root, const std::optional<std::string>& store_path,
                                            const std::optional<std::string>& thumb_path) {
  std::vector<std::string> left;
  std::vector<stdfs::path> done;
  for (const std::optional<std::string>* p : {&store_path, &thumb_path}) {
    if (!*p) continue;
    stdfs::path path(**p);
    bool seen = false;
    // A thumbnail path may equal the stored path. Without this check the second round would report
    // the file just removed as one that could not be deleted.
    for (const stdfs::path& d : done) seen = seen || bfs::same_path(d, path);
    if (seen) continue;
    done.push_back(path);
    // The unlink uses the path the guard returns, not the stored text. A refusal or a failed
    // unlink is noted and the loop goes on, so one stubborn file does not keep the other.
    auto real = project_deletion::guard_deletable_file(root, path);
    if (!real) {
      left.push_back(fmt::format("{}: {}", **p, real.error().display()));
    } else if (::unlink(real->c_str()) != 0) {
      left.push_back(fmt::format("{}: {}", **p, IoError::from_errno(errno).display()));
    }
  }
  return left;
}

AppError files_left_error(const std::vector<std::string>& left) {
  std::string text = "素材已删除，但以下文件未删除：";
  for (std::size_t i = 0; i < left.size(); ++i) text += (i ? "；" : "") + left[i];
  return AppError::other(std::move(text));
}

// The order of the steps matters: replacing comes first, and the empty check follows the trimming,
// so a name of just dots or spaces falls back to the id. For example "a/b:c. " becomes "a_b_c".
std::string file_stem_for_name(std::string_view name, std::string_view asset_id) {
  std::string replaced;
  replaced.reserve(name.size());
  for (char32_t c : utf8::to_u32(name)) {
    if (is_replaced_char(c)) {
      replaced.push_back('_');
    } else {
      utf8::append(replaced, c);
    }
  }
  std::string stem(utf8::trim(replaced));
  while (!stem.empty() && (stem.back() == '.' || stem.back() == ' ')) stem.pop_back();
  if (stem.empty()) return std::string(asset_id);
  // The cap counts characters and not bytes, so a multi-byte character is not cut in half.
  if (utf8::char_count(stem) > 64) stem = std::string(utf8::take_chars(stem, 64));

  // The part before the first dot, or the whole stem when there is no dot. Just this copy is
  // upper-cased, and the stem keeps its case: "nul" with an id starting 01HXYZ becomes
  // "nul_01HXYZ".
  std::string device = stem.substr(0, stem.find('.'));
  for (char& c : device) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (std::string_view reserved : kReservedNames) {
    if (device == reserved) {
      stem += "_";
      stem += utf8::take_chars(asset_id, 6);
      break;
    }
  }
  return stem;
}

Status rename_asset(db::DbState& db, std::string_view asset_id, std::string_view new_name) {
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  TRY_ASSIGN(bool external, external::is_external_asset(db, asset_id));
  // The file of an external asset keeps its name on disk; just the displayed name and the manual
  // mark change.
  if (external) {
    auto conn = db.lock();
    TRY(conn->execute("UPDATE assets SET name=?2,name_manual=1 WHERE id=?1", asset_id, new_name));
    return {};
  }

  std::optional<StoredPaths> paths;
  {
    auto conn = db.lock();
    TRY_ASSIGN(paths, read_paths(conn.conn(), asset_id));
  }
  // An unknown id ends here too, with the same message as an asset without a stored file.
  if (!paths || !paths->store_path) {
    return fail(AppError::other("该素材没有本地文件，无法重命名"));
  }
  const stdfs::path old_store(*paths->store_path);
  const std::string stem = file_stem_for_name(new_name, asset_id);
  // When both columns name one file it must be moved once; a second move would look for a file
  // that is no longer there.
  const bool thumb_follows_store = paths->thumb_path && *paths->thumb_path == *paths->store_path;

  TRY_ASSIGN(stdfs::path new_store, move_to_stem(old_store, stem, asset_id));
  const bool store_moved = !bfs::same_path(new_store, old_store);

  std::optional<stdfs::path> old_thumb;
  std::optional<stdfs::path> new_thumb;
  if (thumb_follows_store) {
    new_thumb = new_store;
  } else if (paths->thumb_path) {
    old_thumb = stdfs::path(*paths->thumb_path);
    // Not wrapped in TRY, because the stored file has to go back to its old name before the error
    // is returned. The result of that move back is ignored, so the caller sees the thumbnail's
    // error.
    auto moved = move_to_stem(*old_thumb, stem, asset_id);
    if (!moved) {
      if (store_moved) (void)external::move_file(new_store, old_store);
      return fail(std::move(moved).error());
    }
    new_thumb = std::move(*moved);
  }
  // False when the thumbnail is the stored file, since old_thumb is then unset; this keeps the
  // undo below from moving the same file twice.
  const bool thumb_moved = old_thumb && new_thumb && old_thumb->string() != new_thumb->string();

  // Inside the lambda TRY returns to this function and not to its caller, so a failed update still
  // reaches the undo below. The connection lock is released when the lambda ends, before files
  // move again.
  Status updated = [&]() -> Status {
    auto conn = db.lock();
    std::optional<std::string> thumb_text;
    if (new_thumb) thumb_text = new_thumb->string();
    TRY(conn->execute(
        "UPDATE assets SET name = ?1, store_path = ?2, thumb_path = ?3, name_manual = 1 WHERE id = ?4",
        new_name, new_store.string(), thumb_text, asset_id));
    return {};
  }();
  if (!updated) {
    if (store_moved) (void)external::move_file(new_store, old_store);
    if (thumb_moved) (void)external::move_file(*new_thumb, *old_thumb);
    return updated;
  }
  return {};
}

Result<bool> apply_auto_name(db::DbState& db, std::string_view asset_id, std::string_view name) {
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  auto conn = db.lock();
  // The check and the write are one statement, so no rename by the user can fall between them.
  // name_manual stays 0, which lets a later automatic name replace this one. An unknown id changes
  // nothing and answers false.
  TRY_ASSIGN(std::int64_t changed,
             conn->execute("UPDATE assets SET name = ?1 WHERE id = ?2 AND name_manual = 0", name, asset_id));
  return changed > 0;
}

Status move_assets_to_folder(db::DbState& db, std::span<const std::string> asset_ids,
                             std::string_view folder_id) {
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  auto conn = db.lock();
  TRY_ASSIGN(auto tx, db::Transaction::begin(conn.conn(), db::TxMode::Deferred));
  // An id without a row changes nothing and is not an error; a failed statement returns before the
  // commit. An empty list commits an empty transaction.
  for (const std::string& id : asset_ids) {
    TRY(conn->execute("UPDATE assets SET folder_id = ?1 WHERE id = ?2", folder_id, id));
  }
  TRY(tx.commit());
  return {};
}

}  // namespace lumenarch::core::library
