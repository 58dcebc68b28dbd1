#include "db/read_pool.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/vocabulary.hpp"

namespace lumenarch::db {

class ReadPool {
 public:
  ReadPool(std::filesystem::path path, std::size_t size) : path_(std::move(path)), size_(size) {}

  // An idle connection, a new one while fewer than `size` are open, else
  // the next one given back.
  Result<std::unique_ptr<Connection>> take() {
    {
      std::unique_lock<std::mutex> l(mutex_);
      returned_.wait(l, [&] { return !idle_.empty() || open_ < size_; });
      if (!idle_.empty()) {
        auto conn = std::move(idle_.back());
        idle_.pop_back();
        return conn;
      }
      ++open_;
    }
    auto conn = open_reader(path_);
    if (!conn) {
      std::lock_guard<std::mutex> l(mutex_);
      --open_;
      returned_.notify_one();
    }
    return conn;
  }

  void give_back(std::unique_ptr<Connection> conn) {
    {
      std::lock_guard<std::mutex> l(mutex_);
      idle_.push_back(std::move(conn));
    }
    returned_.notify_one();
  }

 private:
  const std::filesystem::path path_;
  const std::size_t size_;
  std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::size_t open_ = 0;
};

std::size_t default_read_pool_size() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8);
}

Result<std::unique_ptr<Connection>> open_reader(const std::filesystem::path& path) {
  TRY_ASSIGN(auto conn, open_with_flags(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));
  // A small page cache each: a reader's scans come from the system's file
  // cache, and what the program holds stays bounded however large the
  // library (see open()).
  TRY(conn->execute_batch("PRAGMA query_only=1; PRAGMA cache_size=-8192; PRAGMA mmap_size=0;"));
  return conn;
}

void enable_read_pool(const DbHandle& state, const std::filesystem::path& path, std::size_t size) {
  if (size > 0) state->give_read_pool(std::make_shared<ReadPool>(path, size));
}

ReadLock read(DbState& state) {
  if (ReadPool* pool = state.read_pool()) {
    auto conn = pool->take();
    if (conn) return ReadLock(pool, std::move(*conn));
    // The writer answers the same; only the reads wait for each other.
    log::warn(log_targets::kLibrary, "read connection not opened, reading through the writer: {}",
              conn.error().display());
  }
  return ReadLock(state.lock());
}

ReadLock::ReadLock(ReadLock&& o) noexcept
    : writer_(std::move(o.writer_)), pool_(o.pool_), leased_(std::move(o.leased_)), conn_(o.conn_) {
  o.writer_.reset();
  o.conn_ = nullptr;
}

ReadLock::~ReadLock() {
  if (pool_ && leased_) pool_->give_back(std::move(leased_));
}

}  // namespace lumenarch::db
