/*
 * Collects what a transaction touches as SQLite's update hook reports it, then turns it into one
 * numbered log entry when committing() runs. An entry starts out not landed and is marked so by
 * the WAL hook, the rollback hook or the next commit. Readers take a position from landed() and
 * later hand it to since(). The pending fields are used without the lock, while the entries, the
 * numbering and the floor are shared under mutex_.
 */
#include "db/row_changes.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <utility>

namespace lumenarch::db {

namespace {

// Beyond these an answer is cheaper read again than mended, and the log
// stays a few megabytes at most.
constexpr std::size_t kRowsPerCommit = 50000;
constexpr std::size_t kRowsHeld = 200000;
constexpr std::size_t kEntriesHeld = 4096;
// SQLite's own automatic checkpoint, which a WAL hook of ours replaces.
constexpr int kCheckpointPages = 1000;

std::atomic<std::uint64_t> g_next_log{1};

struct Watched {
  std::string_view name;
  std::uint32_t bit;
};
constexpr Watched kWatched[] = {{"asset_colors", RowChanges::kAssetColors},
                                {"asset_tags", RowChanges::kAssetTags},
                                {"tags", RowChanges::kTags},
                                {"asset_collections", RowChanges::kAssetCollections},
                                {"analyses", RowChanges::kAnalyses},
                                {"project_assets", RowChanges::kProjectAssets}};

}  // namespace

RowChanges::RowChanges() : id_(g_next_log.fetch_add(1, std::memory_order_relaxed)) {}

std::uint64_t RowChanges::landed() const {
  std::lock_guard lock(mutex_);
  // Entries stand in commit order, so the first one still landing bounds the answer: with 5 landed
  // and 6 not, the position is 5.
  for (const Entry& e : entries_)
    if (!e.landed) return e.seq - 1;
  return next_seq_ - 1;
}

RowChanges::Since RowChanges::since(std::uint64_t position) const {
  Since out;
  std::lock_guard lock(mutex_);
  // A position equal to the floor still works: with floor 7 the log begins at 8, but position 6
  // would miss entry 7.
  if (position < floor_) return out;
  for (const Entry& e : entries_) {
    if (e.seq <= position) continue;
    // Assets gathered so far stay in the answer, so callers must look at complete first.
    if (e.overflow) return out;
    out.assets.insert(out.assets.end(), e.assets.begin(), e.assets.end());
    out.tables |= e.tables;
  }
  std::sort(out.assets.begin(), out.assets.end());
  out.assets.erase(std::unique(out.assets.begin(), out.assets.end()), out.assets.end());
  out.complete = true;
  return out;
}

void RowChanges::changed(std::string_view table, std::int64_t rowid) {
  if (table == "assets") {
    if (pending_overflow_) return;
    if (pending_assets_.size() >= kRowsPerCommit) {
      pending_overflow_ = true;
      // The swap frees the memory, which clear() would keep; from here the commit counts as
      // overflowed and names no rows.
      std::vector<std::int64_t>().swap(pending_assets_);
      return;
    }
    pending_assets_.push_back(rowid);
    return;
  }
  for (const Watched& w : kWatched)
    if (table == w.name) pending_tables_ |= w.bit;
}

void RowChanges::committing() {
  std::vector<std::int64_t> assets = std::move(pending_assets_);
  pending_assets_.clear();
  const std::uint32_t tables = std::exchange(pending_tables_, 0);
  const bool overflow = std::exchange(pending_overflow_, false);
  std::lock_guard lock(mutex_);
  // The connection commits one transaction at a time: an earlier one has
  // landed or failed by now, and a failed one changed nothing.
  for (Entry& e : entries_) e.landed = true;
  if (assets.empty() && tables == 0 && !overflow) return;
  rows_held_ += assets.size();
  entries_.push_back({next_seq_++, false, overflow, std::move(assets), tables});
  // Oldest go first. Four commits of 50000 rows just fit; a fifth makes 250000, drops the first
  // and raises the floor to its number.
  while (!entries_.empty() && (rows_held_ > kRowsHeld || entries_.size() > kEntriesHeld)) {
    rows_held_ -= entries_.front().assets.size();
    floor_ = entries_.front().seq;
    entries_.pop_front();
  }
}

void RowChanges::landed_now() {
  std::lock_guard lock(mutex_);
  for (Entry& e : entries_) e.landed = true;
}

void RowChanges::rolled_back() {
  pending_assets_.clear();
  pending_tables_ = 0;
  pending_overflow_ = false;
  landed_now();
}

void RowChanges::on_update(void* self, int, const char* db_name, const char* table, long long rowid) {
  if (std::string_view(db_name) != "main") return;
  static_cast<RowChanges*>(self)->changed(table, rowid);
}

void RowChanges::on_rollback(void* self) { static_cast<RowChanges*>(self)->rolled_back(); }

int RowChanges::on_wal(void* self, sqlite3* db, const char* db_name, int pages) {
  static_cast<RowChanges*>(self)->landed_now();
  if (pages >= kCheckpointPages) (void)sqlite3_wal_checkpoint(db, db_name);
  // An error returned here would surface from the statement that committed, although its commit
  // stands.
  return SQLITE_OK;
}

// SQLite keeps the bare pointer, so this log must outlive the hooks.
void RowChanges::attach(sqlite3* db) {
  sqlite3_update_hook(db, &on_update, this);
  sqlite3_rollback_hook(db, &on_rollback, this);
  sqlite3_wal_hook(db, &on_wal, this);
}

}  // namespace lumenarch::db
