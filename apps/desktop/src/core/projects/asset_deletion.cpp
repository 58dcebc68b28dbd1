/*
 * Takes one asset out of a project or out of the library and keeps its row and its files in step.
 * The checks of the chosen mode and any move back to the origin run first, under the connection
 * lock. The row goes afterwards: in place when the stored file is itself the original, otherwise
 * through the library's own row deletion. A move that fails is reported in the outcome, not as an
 * error, and a row that cannot be deleted gets its moved file back. One write pass spans the whole
 * call.
 */
#include "core/projects/asset_deletion.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/vocabulary.hpp"
#include "core/external/files.hpp"
#include "core/library/asset_edit.hpp"
#include "db/connection.hpp"
#include "db/transaction.hpp"
#include "db/write_gate.hpp"
#include "json/write.hpp"

namespace lumenarch::core::projects {

namespace stdfs = std::filesystem;
namespace bfs = base::fs;

namespace {

constexpr std::string_view kLogTarget = log_targets::kProjects;
constexpr std::string_view kExternal = "外部原图不由Lumenarch管理，请移除引用";
constexpr std::string_view kNoOrigin = "该素材没有可恢复的原始文件位置，请使用物理删除";
// Keep these in lower case: they are searched for in a path that has been lowered first.
constexpr std::array<std::string_view, 3> kTempPrefixes = {"lumenarch-upload-", "lumenarch-cloud-",
                                                           "lumenarch-dreamina-"};

struct AssetRow {
  std::string name;
  std::optional<std::string> origin_path;
  std::optional<std::string> store_path;
  std::optional<std::string> thumb_path;
  std::optional<std::string> source;
};

// An unknown id is an empty optional and not an error, so the caller words the NotFound. The
// column numbers below follow the order of the select list.
Result<std::optional<AssetRow>> read_asset(db::Connection& conn, std::string_view asset_id) {
  TRY_ASSIGN(db::Statement st,
             conn.prepare_cached("SELECT name, origin_path, store_path, thumb_path, source FROM assets WHERE id = ?1"));
  TRY(st.bind_all(asset_id));
  TRY_ASSIGN(bool has_row, st.step());
  if (!has_row) return std::optional<AssetRow>{};
  db::Row row = st.row();
  AssetRow a;
  TRY_ASSIGN(a.name, row.get_text(0));
  TRY_ASSIGN(a.origin_path, row.get_opt_text(1));
  TRY_ASSIGN(a.store_path, row.get_opt_text(2));
  TRY_ASSIGN(a.thumb_path, row.get_opt_text(3));
  TRY_ASSIGN(a.source, row.get_opt_text(4));
  return std::optional<AssetRow>(std::move(a));
}

// For queries that use exactly ?1 and ?2 and answer one row with a single truth value.
Result<bool> exists_query(db::Connection& conn, std::string_view sql, std::string_view a, std::string_view b) {
  return conn.query_row(sql, [](db::Row r) { return r.get_bool(0); }, a, b);
}

// Whether another asset row names the path as one of its files.
Result<bool> named_by_other(db::Connection& conn, std::string_view asset_id, std::string_view path) {
  // The path is compared as text with the three columns and is not resolved on disk. The asset's
  // own row is left out, so its own use of the path does not count.
  return exists_query(conn,
                      "SELECT EXISTS(SELECT 1 FROM assets WHERE id != ?1\n"
                      "   AND (store_path = ?2 OR thumb_path = ?2 OR origin_path = ?2))",
                      asset_id, path);
}

// Only a file stands for the original: with a folder at the origin the
// stored copy would be deleted and the picture lost, so the move is tried
// and refused instead.
bool file_exists(const std::string& path) {
  // stat follows links, so a link to a regular file counts as a file. A failed stat reads as
  // absent.
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Hides the asset's nodes in the project and ends its membership there.
Result<std::uint64_t> leave_project(db::Connection& conn, std::string_view asset_id, std::string_view project_id) {
  // Both changes share one transaction, so the nodes are never hidden while the membership stays.
  // The answer is the number of memberships removed, 0 if the asset was no member.
  TRY_ASSIGN(auto tx, db::Transaction::begin(conn));
  TRY(library::hide_asset_canvas_nodes(conn, asset_id, project_id));
  TRY_ASSIGN(std::int64_t removed,
             conn.execute("DELETE FROM project_assets WHERE project_id = ?1 AND asset_id = ?2", project_id, asset_id));
  TRY(tx.commit());
  return static_cast<std::uint64_t>(removed);
}

// The stored file to its origin, never over an existing file. A stored
// file another asset still names is copied, so that asset keeps it.
Status move_back(const stdfs::path& store, const stdfs::path& origin, bool copy) {
  Status moved = copy ? bfs::copy_file(store, origin, bfs::CopyMode::NoReplace) : external::move_file(store, origin);
  if (moved) return {};
  // An occupied destination gets a message that names it; other errors pass through unchanged.
  if (const IoError* e = moved.error().io_error(); e && e->code == EEXIST) {
    return fail(AppError::other(fmt::format("destination exists: {}", origin.native())));
  }
  return moved;
}

}  // namespace

std::optional<AssetDeleteMode> parse_asset_delete_mode(std::string_view text) {
  if (text == "keep") return AssetDeleteMode::Keep;
  if (text == "move_out") return AssetDeleteMode::MoveOut;
  if (text == "delete") return AssetDeleteMode::Delete;
  return std::nullopt;
}

void AssetDeleteOutcome::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("deleted_assets", deleted_assets);
  w.field("removed_members", removed_members);
  w.field("moved_files", moved_files);
  w.field("failed_moves", failed_moves);
  w.end_object();
}

// Works on a lowered copy with forward slashes: "C:\Temp\lumenarch-upload-1.png" becomes
// "c:/temp/lumenarch-upload-1.png" and matches on "/temp/lumenarch-upload-".
bool is_own_temporary_path(std::string_view origin_path) {
  std::string p(origin_path);
  for (char& c : p) {
    if (c == '\\') c = '/';
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The per-user temporary folder on macOS ends in "T", so
  // "/var/folders/ab/cd/T/lumenarch-cloud-1.png" matches through "/t/". That is too short a name
  // to trust elsewhere, so it counts only below these two roots.
  const bool per_user = p.starts_with("/var/folders/") || p.starts_with("/private/var/folders/");
  for (std::string_view prefix : kTempPrefixes) {
    const std::string temp = fmt::format("/temp/{}", prefix);
    const std::string tmp = fmt::format("/tmp/{}", prefix);
    const std::string t = fmt::format("/t/{}", prefix);
    if (p.find(temp) != std::string::npos || p.find(tmp) != std::string::npos) return true;
    if (per_user && p.find(t) != std::string::npos) return true;
  }
  return false;
}

Result<AssetDeleteOutcome> delete_asset_with_mode(db::DbState& db, const std::filesystem::path& root,
                                                  std::string_view asset_id, AssetDeleteMode mode,
                                                  const std::optional<std::string>& project_id) {
  // Taken once here and handed on to delete_asset_row below.
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  AssetDeleteOutcome out;
  AssetRow asset;
  bool moved = false;   // the stored file now lies at the origin
  bool copied = false;  // a copy of a shared stored file lies there
  // the row was deleted in the block below; at most a thumbnail is left to remove
  bool row_only = false;
  std::optional<std::string> thumb;
  {
    auto conn = db.lock();
    TRY_ASSIGN(std::optional<AssetRow> row, read_asset(conn.conn(), asset_id));
    if (!row) return fail(AppError::not_found(fmt::format("asset {}", asset_id)));
    asset = std::move(*row);

    bool held_elsewhere = false;
    // These refusals come before any change, so a refused move leaves the rows and the files as
    // they were.
    if (mode == AssetDeleteMode::MoveOut) {
      TRY_ASSIGN(bool external, conn->query_row("SELECT EXISTS(SELECT 1 FROM external_assets WHERE asset_id=?1)",
                                                [](db::Row r) { return r.get_bool(0); }, asset_id));
      if (external) return fail(AppError::other(std::string(kExternal)));
      if (!asset.origin_path || asset.source == "extension" || is_own_temporary_path(*asset.origin_path)) {
        return fail(AppError::other(std::string(kNoOrigin)));
      }
      // Without a project id no other membership is looked for, and the asset leaves the library
      // as a whole.
      if (project_id) {
        TRY_ASSIGN(held_elsewhere,
                   exists_query(conn.conn(),
                                "SELECT EXISTS(SELECT 1 FROM project_assets pa WHERE pa.asset_id = ?1 AND "
                                "pa.project_id != ?2)",
                                asset_id, *project_id));
      }
    }

    // Without a project id nothing changes and the outcome stays at zero; an unknown asset has
    // already failed above.
    if (mode == AssetDeleteMode::Keep) {
      if (project_id) {
        TRY_ASSIGN(out.removed_members, leave_project(conn.conn(), asset_id, *project_id));
      }
      return out;
    }
    // Another project still holds the asset, so only this membership ends and the stored file
    // stays where it is. project_id is set here, because held_elsewhere can become true only when
    // it is.
    if (mode == AssetDeleteMode::MoveOut && held_elsewhere) {
      TRY_ASSIGN(out.removed_members, leave_project(conn.conn(), asset_id, *project_id));
      if (!file_exists(*asset.origin_path)) out.failed_moves.push_back(asset.name);
      return out;
    }

    if (mode == AssetDeleteMode::MoveOut) {
      const std::string& origin = *asset.origin_path;
      // A file already at the origin needs no move: moved_files stays 0 and the asset is deleted
      // below.
      if (!file_exists(origin)) {
        // With no file at the origin and no stored copy there is nothing to give back, so the row
        // is kept.
        if (!asset.store_path) {
          out.failed_moves.push_back(asset.name);
          return out;
        }
        TRY_ASSIGN(bool shared, named_by_other(conn.conn(), asset_id, *asset.store_path));
        Status back = move_back(*asset.store_path, origin, shared);
        if (!back) {
          log::warn(kLogTarget, "move asset {} back to {} failed: {}", asset_id, origin, back.error().display());
          out.failed_moves.push_back(asset.name);
          return out;
        }
        // The two flags choose the undo if the row cannot be deleted: a moved file must travel
        // back, while a copy is just unlinked because the stored file never left.
        moved = !shared;
        copied = shared;
        out.moved_files = 1;
      }
      if (asset.store_path && *asset.store_path == origin) {
        // The stored file is the original: the row goes, the file stays.
        TRY_ASSIGN(auto tx, db::Transaction::begin(conn.conn()));
        TRY(library::hide_asset_canvas_nodes(conn.conn(), asset_id, std::nullopt));
        TRY(conn->execute("DELETE FROM assets WHERE id = ?1", asset_id));
        // The thumbnail is marked for removal only if it is not the original itself and no other
        // asset names it.
        if (asset.thumb_path && *asset.thumb_path != origin) {
          TRY_ASSIGN(bool named, named_by_other(conn.conn(), asset_id, *asset.thumb_path));
          if (!named) thumb = asset.thumb_path;
        }
        // The thumbnail is removed from disk only after this commit, so a rollback leaves no row
        // whose thumbnail is gone.
        TRY(tx.commit());
        row_only = true;
      }
    }
  }
  if (row_only) {
    for (const std::string& left : library::remove_asset_files(root, std::nullopt, thumb))
      log::warn(kLogTarget, "delete file failed for {}", left);
    out.deleted_assets = 1;
    return out;
  }

  // The block above has ended, so the connection lock is released before db is handed on.
  auto deleted = library::delete_asset_row(pass, db, root, asset_id);
  if (!deleted) {
    // The row stays and still names the stored path: the file goes back.
    if (moved) {
      Status returned = external::move_file(*asset.origin_path, *asset.store_path);
      if (!returned) {
        log::warn(kLogTarget, "move asset {} back into the library failed: {}", asset_id,
                  returned.error().display());
      }
    } else if (copied) {
      ::unlink(asset.origin_path->c_str());
    }
    // The caller gets the reason the row stayed; trouble with putting the file back is only
    // logged.
    return fail(std::move(deleted).error());
  }
  // A stored file moved to the origin is meant to be gone from the store.
  for (const std::string& left : *deleted) {
    if (!moved) log::warn(kLogTarget, "delete file failed for {}", left);
  }
  out.deleted_assets = 1;
  return out;
}

}  // namespace lumenarch::core::projects
