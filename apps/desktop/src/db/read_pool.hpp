#pragma once
// Read connections beside the one writer. In WAL mode a reader sees the
// last committed state and never waits for the writer, so reads of several
// callers run side by side while writes keep their single connection.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.hpp"
#include "db/connection.hpp"

namespace lumenarch::db {

class ReadPool;

// A connection for reads: one of the read pool's, or the writer under its
// lock when the state has no pool.
class ReadLock {
 public:
  ReadLock(ReadLock&&) noexcept;
  ReadLock& operator=(ReadLock&&) = delete;
  ~ReadLock();
  Connection& conn() const { return *conn_; }
  Connection* operator->() const { return conn_; }
  Connection& operator*() const { return *conn_; }
  // Whether this is the writer, held under its lock (a state without a pool).
  bool is_writer() const { return writer_.has_value(); }

 private:
  friend ReadLock read(DbState& state);
  explicit ReadLock(DbLock writer) : writer_(std::move(writer)), conn_(&writer_->conn()) {}
  ReadLock(ReadPool* pool, std::unique_ptr<Connection> c)
      : pool_(pool), leased_(std::move(c)), conn_(leased_.get()) {}
  std::optional<DbLock> writer_;
  ReadPool* pool_ = nullptr;  // the state's, which outlives its locks
  std::unique_ptr<Connection> leased_;
  Connection* conn_;
};

// For reads outside a write transaction: a connection of the state's read
// pool (WAL readers see every committed write) or, without a pool, the
// writer. A caller that holds the state's lock reads through that lock.
ReadLock read(DbState& state);

// Gives the state read connections to the database file at `path`, which
// its writer has open in WAL mode, opened on demand up to `size`; they
// close with the state. Once per state; nothing for a size of 0.
void enable_read_pool(const DbHandle& state, const std::filesystem::path& path, std::size_t size);

// One read connection per core, from 2 to 8.
std::size_t default_read_pool_size();

// A read connection to an existing database: no creation, writes refused
// (query_only), with the writer's busy timeout and a smaller page cache of
// its own beside the shared memory map.
Result<std::unique_ptr<Connection>> open_reader(const std::filesystem::path& path);

}  // namespace lumenarch::db
