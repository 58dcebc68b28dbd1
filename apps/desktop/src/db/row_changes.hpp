#pragma once
// The rows of the library's assets that the writer's commits changed, commit
// by commit, so an answer kept in memory (a view's order) can be mended by
// the rows a commit touched instead of being read again whole. Only the
// connection's own commits are here: another connection's show as a move of
// the writer's PRAGMA data_version, which the keeper of an answer compares.

#include <cstdint>
#include <deque>
#include <mutex>
#include <string_view>
#include <vector>

struct sqlite3;

namespace lumenarch::db {

class RowChanges {
 public:
  // Tables beside assets whose rows a view may test; a change of one is
  // told by its bit alone.
  enum Table : std::uint32_t {
    kAssetColors = 1u << 0,
    kAssetTags = 1u << 1,
    kTags = 1u << 2,
    kAssetCollections = 1u << 3,
    kAnalyses = 1u << 4,
    kProjectAssets = 1u << 5,
  };

  struct Since {
    bool complete = false;             // false: the log no longer reaches back to the position
    std::vector<std::int64_t> assets;  // rowids of assets changed since, sorted, once each
    std::uint32_t tables = 0;          // Table bits changed since
  };

  RowChanges();

  // The same log, never another, for as long as it lives: a keeper of a
  // position tells logs apart by it.
  std::uint64_t id() const { return id_; }

  // A position every earlier commit has landed at: a snapshot begun after
  // this call sees all of them. Take it before the snapshot begins.
  std::uint64_t landed() const;

  // What commits after `position` changed, those still landing included:
  // taken after a snapshot began, it names every row a commit visible there
  // may have changed since the position.
  Since since(std::uint64_t position) const;

  // Sets the update, rollback and WAL hooks on the connection that writes;
  // its commit hook calls committing(). The WAL hook keeps SQLite's own
  // checkpoint at 1,000 pages, which a hook of ours replaces.
  void attach(sqlite3* db);
  void committing();

 private:
  struct Entry {
    std::uint64_t seq;
    bool landed;
    bool overflow;  // too many rows to name
    std::vector<std::int64_t> assets;
    std::uint32_t tables;
  };
  void changed(std::string_view table, std::int64_t rowid);
  void landed_now();
  void rolled_back();
  static void on_update(void*, int, const char*, const char*, long long);
  static void on_rollback(void*);
  static int on_wal(void*, sqlite3*, const char*, int);

  const std::uint64_t id_;
  mutable std::mutex mutex_;
  // The transaction under way, only ever touched on the writer's thread of
  // the moment (the hooks run inside its calls).
  std::vector<std::int64_t> pending_assets_;
  std::uint32_t pending_tables_ = 0;
  bool pending_overflow_ = false;
  // Under mutex_.
  std::deque<Entry> entries_;
  std::uint64_t next_seq_ = 1;
  std::uint64_t floor_ = 0;  // every entry up to here has been dropped
  std::size_t rows_held_ = 0;
};

}  // namespace lumenarch::db
