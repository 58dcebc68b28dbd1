#pragma once
// The one SQLite connection of the library database and the lock around it.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "db/row_changes.hpp"
#include "db/statement.hpp"
#include "db/write_gate.hpp"

struct sqlite3;

namespace lumenarch::db {

inline constexpr int kBusyTimeoutMs = 5000;

// The collation of the interface's name order, on every connection this
// program opens; used in queries only, never in the schema, so other
// writers of the library need not know it.
inline constexpr std::string_view kNameCollation = "lumenarch_name";
// The same order as a sort key (a blob), cheaper to sort many rows by.
inline constexpr std::string_view kNameKeyFunction = "lumenarch_name_key";

class Connection {
 public:
  // Takes ownership of an open handle.
  explicit Connection(sqlite3* db);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Result<Statement> prepare(std::string_view sql);

  // A number that has moved whenever the database may have changed since
  // it last had this value: a commit of any connection of this process, or
  // one of another process that this connection has seen since it last
  // asked. Answers kept in memory compare it to know they still hold.
  Result<std::uint64_t> change_generation();

  // A statement from the connection's cache (prepared on first use); it
  // returns to the cache when it goes out of scope.
  Result<Statement> prepare_cached(std::string_view sql);

  // Runs a script statement by statement in text order: each statement is
  // prepared and stepped once, rows are ignored, blank text and comments
  // between statements are skipped; the first failure ends the batch.
  Status execute_batch(std::string_view sql);

  // Prepares (cached), binds ?1 … ?n and runs one statement to completion;
  // returns the number of changed rows.
  template <class... A>
  Result<std::int64_t> execute(std::string_view sql, const A&... args) {
    TRY_ASSIGN(Statement st, prepare_cached(sql));
    TRY(st.bind_all(args...));
    return st.execute();
  }

  // Runs one query and maps its first row; "Query returned no rows" when empty.
  template <class F, class... A>
  auto query_row(std::string_view sql, F&& f, const A&... args)
      -> decltype(f(std::declval<Row>())) {
    auto st = prepare_cached(sql);
    if (!st) return std::unexpected(std::move(st).error());
    Status b = st->bind_all(args...);
    if (!b) return std::unexpected(std::move(b).error());
    return st->query_row(std::forward<F>(f));
  }

  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  bool is_autocommit() const;

  // SQLite's error for a failed call: primary and extended code and message.
  DbError error(int rc) const;

  sqlite3* raw() const { return db_; }

  // The rows this connection's commits changed; set on a connection opened
  // by open(), the one that writes, null on the others.
  const std::shared_ptr<RowChanges>& row_changes() const { return row_changes_; }

  // Cache capacity (least recently used statements are finalised first).
  static constexpr std::size_t kCacheCapacity = 64;

 private:
  friend class Statement;
  Result<sqlite3_stmt*> prepare_raw(std::string_view sql);
  void give_back(std::string key, sqlite3_stmt* stmt);
  void clear_cache();

  sqlite3* db_;
  // key -> idle statements; `lru_` holds keys, most recent at the front.
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>> idle_;
  std::list<std::string> lru_;
  std::size_t idle_count_ = 0;
  std::int64_t data_version_ = -1;
  std::shared_ptr<RowChanges> row_changes_;
  friend Result<std::unique_ptr<Connection>> open(const std::filesystem::path& path);
};

// Opens or creates the database at `path` (read-write, create, URI names, no
// per-connection mutex), with extended result codes, the busy timeout and the
// write-ahead-log and foreign-key pragmas. The folder must exist. A new
// database file is owner-only (0600), and so are its WAL and shared-memory
// files, which SQLite makes with the database file's mode.
Result<std::unique_ptr<Connection>> open(const std::filesystem::path& path);

// Makes an empty owner-only file at `path` for a database to be written
// there (open, or VACUUM INTO, which takes an empty file); nothing when
// something is there already.
Status create_private_file(const std::filesystem::path& path);

// Opens `path` with exactly these SQLite open flags, with extended result
// codes and the busy timeout and nothing executed on it: for tools that need
// a read-only connection or a fresh target. A failed open names the path.
Result<std::unique_ptr<Connection>> open_with_flags(const std::filesystem::path& path, int flags);

class DbState;
class ReadPool;  // read_pool.hpp

// Holds the database lock for one statement or one transaction.
class DbLock {
 public:
  Connection& conn() const { return *conn_; }
  Connection* operator->() const { return conn_; }
  Connection& operator*() const { return *conn_; }

 private:
  friend class DbState;
  DbLock(std::unique_lock<std::mutex> l, Connection* c) : lock_(std::move(l)), conn_(c) {}
  std::unique_lock<std::mutex> lock_;
  Connection* conn_;
};

// The connection behind one mutex, shared by every holder via shared_ptr,
// and the write gate of the library it belongs to.
class DbState {
 public:
  // Without a gate the state gets an open one of its own.
  explicit DbState(std::unique_ptr<Connection> conn, std::shared_ptr<WriteGate> gate = nullptr)
      : conn_(std::move(conn)), gate_(gate ? std::move(gate) : std::make_shared<WriteGate>()),
        row_changes_(conn_->row_changes()) {}
  DbLock lock() { return DbLock(std::unique_lock<std::mutex>(mutex_), conn_.get()); }
  // The lock when nobody holds it now, else nothing.
  std::optional<DbLock> try_lock() {
    std::unique_lock<std::mutex> l(mutex_, std::try_to_lock);
    if (!l.owns_lock()) return std::nullopt;
    return DbLock(std::move(l), conn_.get());
  }

  // The writer's log of the rows its commits changed (row_changes.hpp);
  // null for a writer not opened by open().
  const std::shared_ptr<RowChanges>& row_changes() const { return row_changes_; }

  // The pass a write of the library holds around its writes; take it before
  // the lock.
  Result<WritePass> write_pass() { return gate_->enter(); }
  WriteGate& write_gate() const { return *gate_; }

  // The read connections db::read leases (read_pool.hpp), none until given.
  // Given once, before the reads begin; a later pool is dropped.
  ReadPool* read_pool() const { return read_pool_.load(std::memory_order_acquire); }
  void give_read_pool(std::shared_ptr<ReadPool> pool) {
    if (read_pool() || !pool) return;
    pool_owner_ = std::move(pool);
    read_pool_.store(pool_owner_.get(), std::memory_order_release);
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<Connection> conn_;
  std::shared_ptr<WriteGate> gate_;
  const std::shared_ptr<RowChanges> row_changes_;
  // Declared last so the readers close before the writer, which then
  // checkpoints the log as the last connection.
  std::shared_ptr<ReadPool> pool_owner_;
  std::atomic<ReadPool*> read_pool_{nullptr};
};

using DbHandle = std::shared_ptr<DbState>;

// open() wrapped into a shared DbState guarded by `gate` (an open gate of
// its own when none is given). The database file and its WAL and
// shared-memory files are narrowed to 0600 when others may read them.
Result<DbHandle> open_state(const std::filesystem::path& path, std::shared_ptr<WriteGate> gate = nullptr);

}  // namespace lumenarch::db
