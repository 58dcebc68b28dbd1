#include "db/connection.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include "base/name_order.hpp"
#include "base/utf8.hpp"

namespace lumenarch::db {

Connection::Connection(sqlite3* db) : db_(db) {}

Connection::~Connection() {
  clear_cache();
  if (row_changes_) {
    sqlite3_commit_hook(db_, nullptr, nullptr);
    sqlite3_update_hook(db_, nullptr, nullptr);
    sqlite3_rollback_hook(db_, nullptr, nullptr);
    sqlite3_wal_hook(db_, nullptr, nullptr);
  }
  sqlite3_close_v2(db_);
}

void Connection::clear_cache() {
  for (auto& [key, list] : idle_)
    for (sqlite3_stmt* s : list) sqlite3_finalize(s);
  idle_.clear();
  lru_.clear();
  idle_count_ = 0;
}

DbError Connection::error(int rc) const {
  DbError e;
  e.code = rc & 0xff;
  int ext = sqlite3_extended_errcode(db_);
  e.extended = ((ext & 0xff) == e.code) ? ext : rc;
  const char* msg = sqlite3_errmsg(db_);
  // errmsg may belong to an older call when rc came from elsewhere; SQLite's
  // own description of the code is the fallback then.
  if ((sqlite3_errcode(db_) & 0xff) == e.code && msg)
    e.message = msg;
  else
    e.message = sqlite3_errstr(rc);
  return e;
}

namespace {

// SQLite retries a prepare that met a schema change once; a virtual table
// first connected while another connection changes the schema (the
// background index builds) can meet it again. Each retry reads the new
// schema, so a few are enough.
int prepare_v2(sqlite3* db, const char* sql, int len, sqlite3_stmt** st, const char** tail) {
  int rc = SQLITE_OK;
  for (int attempt = 0; attempt < 8; ++attempt) {
    rc = sqlite3_prepare_v2(db, sql, len, st, tail);
    if (rc != SQLITE_SCHEMA) break;
    sqlite3_finalize(*st);
    *st = nullptr;
  }
  return rc;
}

// SQLite's memory statistics take one process-wide mutex around every
// allocation, which makes the read connections queue behind each other;
// nothing here reads the statistics or sets a heap limit. It has to be
// set before SQLite's first use and is left as it is after that.
void configure_sqlite() {
  static const int once = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)once;
}

int compare_names(void*, int na, const void* a, int nb, const void* b) {
  return base::compare_names(std::string_view(static_cast<const char*>(a), static_cast<std::size_t>(na)),
                             std::string_view(static_cast<const char*>(b), static_cast<std::size_t>(nb)));
}

void name_key(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const unsigned char* text = sqlite3_value_text(argv[0]);
  if (!text) {
    sqlite3_result_null(ctx);
    return;
  }
  std::string key = base::name_sort_key(
      std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_value_bytes(argv[0]))));
  sqlite3_result_blob64(ctx, key.data(), key.size(), SQLITE_TRANSIENT);
}

// Raised before every commit of this process's connections. The commit is
// not visible yet when it moves: a reader that took the new number before
// it lands sees its data_version move later and raises it again.
std::atomic<std::uint64_t> g_changes{1};

int on_commit(void* log) {
  g_changes.fetch_add(1, std::memory_order_acq_rel);
  if (log) static_cast<RowChanges*>(log)->committing();
  return 0;
}

int add_collations(sqlite3* raw) {
  sqlite3_commit_hook(raw, &on_commit, nullptr);
  int rc = sqlite3_create_collation_v2(raw, std::string(kNameCollation).c_str(), SQLITE_UTF8, nullptr,
                                       &compare_names, nullptr);
  if (rc != SQLITE_OK) return rc;
  return sqlite3_create_function_v2(raw, std::string(kNameKeyFunction).c_str(), 1,
                                    SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr, &name_key, nullptr,
                                    nullptr, nullptr);
}

}  // namespace

Result<std::uint64_t> Connection::change_generation() {
  TRY_ASSIGN(std::int64_t dv, query_row("PRAGMA data_version", [](Row r) { return r.get_i64(0); }));
  if (dv != data_version_) {
    data_version_ = dv;
    g_changes.fetch_add(1, std::memory_order_acq_rel);
  }
  return g_changes.load(std::memory_order_acquire);
}

Result<sqlite3_stmt*> Connection::prepare_raw(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  int rc = prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, &tail);
  if (rc != SQLITE_OK) {
    DbError e = error(rc);
    sqlite3_finalize(st);
    return std::unexpected(AppError(std::move(e)));
  }
  if (!st) {
    // Only blank text or comments: SQLite gives no statement.
    return std::unexpected(AppError(DbError{0, 0, "Invalid SQL: empty statement"}));
  }
  std::string_view rest = sql.substr(static_cast<std::size_t>(tail - sql.data()));
  if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
    // A second statement would otherwise be dropped without a word.
    sqlite3_stmt* next = nullptr;
    const char* t2 = nullptr;
    int rc2 = prepare_v2(db_, rest.data(), static_cast<int>(rest.size()), &next, &t2);
    bool more = rc2 != SQLITE_OK || next != nullptr;
    sqlite3_finalize(next);
    if (more) {
      sqlite3_finalize(st);
      return std::unexpected(AppError(DbError{0, 0, "Multiple statements provided"}));
    }
  }
  return st;
}

Result<Statement> Connection::prepare(std::string_view sql) {
  TRY_ASSIGN(sqlite3_stmt* st, prepare_raw(sql));
  return Statement(this, st, std::string(), false);
}

Result<Statement> Connection::prepare_cached(std::string_view sql) {
  std::string key(sql);
  auto it = idle_.find(key);
  if (it != idle_.end() && !it->second.empty()) {
    sqlite3_stmt* st = it->second.back();
    it->second.pop_back();
    --idle_count_;
    if (it->second.empty()) {
      idle_.erase(it);
      lru_.remove(key);
    }
    return Statement(this, st, std::move(key), true);
  }
  TRY_ASSIGN(sqlite3_stmt* st, prepare_raw(sql));
  return Statement(this, st, std::move(key), true);
}

void Connection::give_back(std::string key, sqlite3_stmt* stmt) {
  auto pos = std::find(lru_.begin(), lru_.end(), key);
  if (pos != lru_.end()) lru_.erase(pos);
  lru_.push_front(key);
  idle_[std::move(key)].push_back(stmt);
  ++idle_count_;
  while (idle_count_ > kCacheCapacity && !lru_.empty()) {
    const std::string& victim = lru_.back();
    auto it = idle_.find(victim);
    if (it != idle_.end()) {
      sqlite3_finalize(it->second.back());
      it->second.pop_back();
      --idle_count_;
      if (it->second.empty()) {
        idle_.erase(it);
        lru_.pop_back();
      }
    } else {
      lru_.pop_back();
    }
  }
}

Status Connection::execute_batch(std::string_view sql) {
  const char* p = sql.data();
  const char* end = sql.data() + sql.size();
  while (p < end) {
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    int rc = prepare_v2(db_, p, static_cast<int>(end - p), &st, &tail);
    if (rc != SQLITE_OK) {
      DbError e = error(rc);
      sqlite3_finalize(st);
      return std::unexpected(AppError(std::move(e)));
    }
    p = tail;
    if (!st) continue;  // blank text or a comment
    rc = sqlite3_step(st);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      DbError e = error(rc);
      sqlite3_finalize(st);
      return std::unexpected(AppError(std::move(e)));
    }
    sqlite3_finalize(st);
  }
  return {};
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
bool Connection::is_autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

Status create_private_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno == EEXIST) return {};
  return std::unexpected(AppError::io_errno());
}

Result<std::unique_ptr<Connection>> open(const std::filesystem::path& path) {
  const std::string& p = path.native();
  if (auto nul = p.find('\0'); nul != std::string::npos)
    return std::unexpected(
        AppError(DbError{0, 0, fmt::format("nul byte found in provided data at position: {}", nul)}));
  // SQLite would make the file 0644; its WAL and shared-memory files take
  // the database file's mode. URI and in-memory names are SQLite's to open.
  // A file that cannot be made is left for SQLite to report as it does.
  if (!p.empty() && p != ":memory:" && !p.starts_with("file:")) (void)create_private_file(path);
  configure_sqlite();
  sqlite3* raw = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(p.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    DbError e;
    e.code = rc & 0xff;
    e.extended = raw ? sqlite3_extended_errcode(raw) : rc;
    e.message = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    sqlite3_close_v2(raw);
    return std::unexpected(AppError(std::move(e)));
  }
  auto conn = std::make_unique<Connection>(raw);
  sqlite3_extended_result_codes(raw, 1);
  rc = sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  if (rc != SQLITE_OK) return std::unexpected(AppError(conn->error(rc)));
  rc = add_collations(raw);
  if (rc != SQLITE_OK) return std::unexpected(AppError(conn->error(rc)));
  conn->row_changes_ = std::make_shared<RowChanges>();
  conn->row_changes_->attach(raw);
  sqlite3_commit_hook(raw, &on_commit, conn->row_changes_.get());
  TRY(conn->execute_batch("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;"));
  // The writer's page cache holds what a batch of writes touches. No
  // memory-mapped reads: each connection maps the file apart, so a large
  // library's pages would be held once per connection; the system's file
  // cache keeps them once for all.
  TRY(conn->execute_batch("PRAGMA cache_size=-32768; PRAGMA mmap_size=0;"));
  return conn;
}

Result<std::unique_ptr<Connection>> open_with_flags(const std::filesystem::path& path, int flags) {
  const std::string& p = path.native();
  if (auto nul = p.find('\0'); nul != std::string::npos)
    return std::unexpected(
        AppError(DbError{0, 0, fmt::format("nul byte found in provided data at position: {}", nul)}));
  configure_sqlite();
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(p.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    DbError e;
    e.code = rc & 0xff;
    e.extended = raw ? sqlite3_extended_errcode(raw) : rc;
    e.message = fmt::format("{}: {}", raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc), base::utf8::from_lossy(p));
    sqlite3_close_v2(raw);
    return std::unexpected(AppError(std::move(e)));
  }
  auto conn = std::make_unique<Connection>(raw);
  sqlite3_extended_result_codes(raw, 1);
  rc = sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  if (rc != SQLITE_OK) return std::unexpected(AppError(conn->error(rc)));
  rc = add_collations(raw);
  if (rc != SQLITE_OK) return std::unexpected(AppError(conn->error(rc)));
  return conn;
}

Result<DbHandle> open_state(const std::filesystem::path& path, std::shared_ptr<WriteGate> gate) {
  // A library made before its files were private is narrowed to them.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string name = path.native() + suffix;
    struct stat st {};
    if (::lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
      ::chmod(name.c_str(), st.st_mode & 0600);
  }
  TRY_ASSIGN(auto conn, open(path));
  return std::make_shared<DbState>(std::move(conn), std::move(gate));
}

}  // namespace lumenarch::db
