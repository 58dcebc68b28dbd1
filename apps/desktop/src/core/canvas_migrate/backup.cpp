/*
 * Copies a SQLite database into a new file through the online backup interface and checks the
 * result. backup_copy settles both paths before it opens a database, then opens the source
 * read-only, claims the target file, copies in small steps and runs the integrity check last. The
 * source's lock is held from its opening until the function returns. The helpers above it split
 * and resolve paths, so that the folder test and the later open work on the same canonical folder.
 */
#include "core/canvas_migrate/backup.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "base/fs.hpp"
#include "base/utf8.hpp"

namespace lumenarch::core::canvas_migrate {

namespace {

using std::filesystem::path;

std::string shown(const path& p) { return base::utf8::from_lossy(p.native()); }

AppError message(std::string text) { return AppError::other(std::move(text)); }

Result<path> real_path(const path& p) {
  // With a null buffer realpath allocates the result itself, hence the free once it is copied.
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (!resolved) return fail(base::fs::io_error());
  path out(resolved);
  std::free(resolved);
  return out;
}

// A path cut into its components the way a path reader sees it: empty and
// "." pieces dropped, except a leading "." of a relative path.
struct Parts {
  bool rooted = false;
  std::vector<std::string_view> pieces;
};

// "/a//./b/" gives rooted with "a" and "b"; "./a" keeps its "." because that is piece 0. The
// pieces are views into `s`, which must outlive them.
Parts parts_of(std::string_view s) {
  Parts out;
  out.rooted = s.starts_with('/');
  std::size_t begin = 0;
  for (std::size_t index = 0;; ++index) {
    const std::size_t slash = s.find('/', begin);
    const std::string_view piece = s.substr(begin, slash == std::string_view::npos ? std::string_view::npos : slash - begin);
    if (!piece.empty() && (piece != "." || index == 0)) out.pieces.push_back(piece);
    if (slash == std::string_view::npos) break;
    begin = slash + 1;
  }
  return out;
}

// The path without its last component; none for "" and the root.
std::optional<path> parent_of(std::string_view s) {
  // "/x.db" gives "/", "./x.db" gives "." and a bare "x.db" gives an empty path, not none.
  Parts p = parts_of(s);
  if (p.pieces.empty()) return std::nullopt;
  p.pieces.pop_back();
  std::string out = p.rooted ? "/" : "";
  for (std::size_t i = 0; i < p.pieces.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(p.pieces[i]);
  }
  return path(out);
}

// The last component when it is a name (not ".", ".." or the root).
std::optional<std::string> file_name_of(std::string_view s) {
  const Parts p = parts_of(s);
  if (p.pieces.empty()) return std::nullopt;
  const std::string_view last = p.pieces.back();
  if (last == "." || last == "..") return std::nullopt;
  return std::string(last);
}

// Ends the backup whatever happened to it.
struct BackupHandle {
  sqlite3_backup* raw;
  ~BackupHandle() {
    if (raw) sqlite3_backup_finish(raw);
  }
};

}  // namespace

bool in_rehearsal_folder(const path& canonical_parent) {
  // Climbs one folder at a time and stops where a path is its own parent, as the root is.
  // "/t/canvas-migrate-copy-1/sub" matches on the second round. The argument must be canonical, or
  // a link could carry a matching name and lead elsewhere.
  for (path dir = canonical_parent;; dir = dir.parent_path()) {
    const std::string name = dir.filename().native();
    if (!name.empty() && base::utf8::is_valid(name) && name.starts_with(kRehearsalPrefix)) return true;
    if (dir == dir.parent_path()) return false;
  }
}

Result<path> resolve_database_path(const path& p) {
  // Links are resolved first, so the file test and the returned path concern the real file; a
  // folder or a pipe is refused.
  auto resolved = real_path(p);
  if (!resolved) return fail(message(fmt::format("无法定位数据库 {}: {}", shown(p), resolved.error().io_error()->display())));
  struct stat st {};
  if (::stat(resolved->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail(message(fmt::format("数据库路径不是文件: {}", shown(*resolved))));
  return *resolved;
}

Result<db::DbHandle> open_read_only(const path& p) {
  TRY_ASSIGN(auto conn, db::open_with_flags(p, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX));
  // SQLite keeps this setting per connection, not in the file, so each new connection has to turn
  // it on.
  TRY(conn->execute_batch("PRAGMA foreign_keys=ON;"));
  return std::make_shared<db::DbState>(std::move(conn));
}

Result<std::unique_ptr<db::Connection>> open_backup_target(const path& target) {
  auto conn = db::open_with_flags(
      target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!conn) {
    const DbError* e = conn.error().db_error();
    return fail(message(fmt::format("无法创建副本 {}: {}", shown(target), e ? e->message : conn.error().display())));
  }
  return std::move(*conn);
}

Result<std::string> check_copy_integrity(db::Connection& target) {
  auto answer = target.query_row("PRAGMA integrity_check", [](db::Row r) { return r.get_text(0); });
  // Only a query that fails is an error here. Damage that SQLite reports comes back as ordinary
  // text, which the caller must compare with "ok".
  if (!answer) {
    const DbError* e = answer.error().db_error();
    return fail(message(fmt::format("副本完整性检查失败: {}", e ? e->message : answer.error().display())));
  }
  return std::move(*answer);
}

Result<std::string> backup_copy(const path& source, const path& destination, const BackupSeams& seams) {
  TRY_ASSIGN(const path source_path, resolve_database_path(source));

  const std::string& dest = destination.native();
  struct stat st {};
  // An early answer for anything already at that path, a folder included; the exclusive create
  // below has the final say.
  if (::stat(dest.c_str(), &st) == 0) return fail(message(fmt::format("拒绝覆盖已有副本: {}", shown(destination))));

  const std::optional<path> parent = parent_of(dest);
  if (!parent) return fail(message("副本路径缺少父目录"));
  auto canonical_parent = real_path(*parent);
  if (!canonical_parent)
    return fail(message(
        fmt::format("无法定位副本目录 {}: {}", shown(*parent), canonical_parent.error().io_error()->display())));
  if (!in_rehearsal_folder(*canonical_parent))
    return fail(message("拒绝备份：目标必须位于 canvas-migrate-copy-* 演练目录"));
  const std::optional<std::string> name = file_name_of(dest);
  if (!name) return fail(message("副本路径缺少文件名"));
  // Joined to the resolved folder, so what gets created lies in the very folder that passed the
  // test.
  const path target = *canonical_parent / *name;

  TRY_ASSIGN(db::DbHandle source_db, open_read_only(source_path));
  auto source_lock = source_db->lock();

  if (seams.before_target_create) seams.before_target_create();
  // The target is claimed before SQLite opens it, so a file that appeared
  // since the test above is refused, not overwritten. The descriptor is
  // closed at once: closing one later would drop SQLite's locks on the file.
  // Private like the library it copies; SQLite gives its journal the same mode.
  {
    auto made = base::fs::create_exclusive(target, 0600);
    if (!made) {
      const IoError* e = made.error().io_error();
      if (e && e->code == EEXIST) return fail(message(fmt::format("拒绝覆盖已有副本: {}", shown(destination))));
      return fail(message(fmt::format("无法创建副本 {}: {}", shown(target), e ? e->display() : made.error().display())));
    }
  }
  TRY_ASSIGN(std::unique_ptr<db::Connection> target_db, open_backup_target(target));

  {
    // The inner block finishes the backup before the integrity check uses the target connection.
    BackupHandle backup{sqlite3_backup_init(target_db->raw(), "main", source_lock->raw(), "main")};
    if (!backup.raw)
      return fail(message(fmt::format("无法初始化 SQLite 在线备份: {}", sqlite3_errmsg(target_db->raw()))));
    for (;;) {
      // A database of 150 pages takes three steps of 64, 64 and 22. The first two return
      // SQLITE_OK, meaning that pages remain, and the last returns SQLITE_DONE. Busy and locked
      // are tried again after the same pause, with no limit on the tries.
      const int rc = sqlite3_backup_step(backup.raw, kBackupPagesPerStep);
      if (rc == SQLITE_DONE) break;
      if (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
        // Room for other users of the source between steps.
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        continue;
      }
      // Finished by hand before the message is read, since finishing passes the step's error on to
      // the target connection. Clearing `raw` keeps the destructor from finishing it a second
      // time.
      sqlite3_backup_finish(backup.raw);
      backup.raw = nullptr;
      return fail(message(fmt::format("SQLite 在线备份失败: {}", target_db->error(rc).message)));
    }
  }

  TRY_ASSIGN(const std::string answer, check_copy_integrity(*target_db));
  if (answer != "ok") return fail(message(fmt::format("副本完整性检查未通过: {}", answer)));
  return shown(target);
}

}  // namespace lumenarch::core::canvas_migrate
