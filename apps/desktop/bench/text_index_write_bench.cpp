// The writes that keep the full-text index (library_fts) on a library of
// 250,000 assets (or the number given as the first argument), one in five
// with a caption: a caption, an annotation, a rename, a caption's removal,
// an asset added and one removed, each in a transaction of its own (median
// and p95 of the statement with its triggers), and 50,000 captions in one
// transaction.
// They are timed on the schema before the migration that finds an asset's
// index row by rowid (a few writes only there: each of them read the whole
// index), then the migrations from there on, then on the latest schema,
// against its goals: a write in 2 ms at p95, the 50,000 captions in 15 s.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/aux.hpp"
#include "db/connection.hpp"
#include "db/migrate.hpp"
#include "db/transaction.hpp"
#include "frames.hpp"
#include "must.hpp"

namespace fs = std::filesystem;
namespace db = lumenarch::db;
using lumenarch::bench::die;
using lumenarch::bench::must;
using lumenarch::bench::percentile;
using lumenarch::bench::verdict;

namespace {

constexpr double kWriteGoalMs = 2;
constexpr double kBulkGoalS = 15;
constexpr int kBulk = 50'000;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string caption_payload(std::string_view words) {
  return fmt::format(R"({{"text":"- **主体**：{0}","sections":[{{"id":"s","title":"主体","body":"{0}"}}]}})", words);
}

// Assets A0000000… with names of a few words; a caption on every fifth,
// written before migration 19, whose backfill indexes them as a library of
// that age had them.
void fill(db::DbState& state, int total) {
  auto conn = state.lock();
  auto tx = must(db::Transaction::begin(conn.conn()), "begin");
  must(conn->execute_batch(fmt::format(R"sql(
    WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {0} - 1),
    words(k, w) AS (VALUES (0, 'sunset'), (1, 'forest'), (2, '城市'), (3, '海边'), (4, 'Portrait'),
                           (5, 'studio'), (6, '夜景'), (7, 'mountain'), (8, 'street'), (9, '花园'))
    INSERT INTO assets (id, name, store_path, created_at)
    SELECT printf('A%07d', n.i), w.w || ' ' || (n.i % 5000) || ' IMG_' || n.i, '/s/' || n.i, 1700000000 + n.i
    FROM n JOIN words w ON w.k = n.i % 10;
    INSERT INTO analyses (id, asset_id, kind, payload, created_at)
    SELECT 'cap-' || id, id, 'caption',
           json_object('text', '- **主体**：海边的城市 ' || rowid, 'sections',
                       json_array(json_object('id', 's', 'title', '主体', 'body', '海边的城市 ' || rowid))),
           1
    FROM assets WHERE rowid % 5 = 0;
  )sql",
                                       total)),
       "assets and captions");
  must(tx.commit(), "commit");
}

struct Write {
  const char* name;
  // The i-th write of its kind; i counts from 0 for each schema.
  std::function<std::string(int)> sql;
};

// Each write in a transaction of its own, on assets spread over the library;
// the statement is timed with its triggers, the commit (the disk's) is not.
// Returns the median of the first kind, a caption.
double time_writes(db::DbState& state, int total, int rounds, const char* schema, bool check_goal, bool& failed) {
  const int stride = std::max(1, total / std::max(1, rounds));
  const Write writes[] = {
      {"caption",
       [&](int i) {
         return fmt::format("INSERT INTO analyses (id, asset_id, kind, payload) VALUES ('one-{0}-{1}', "
                            "printf('A%07d', {2}), 'caption', '{3}')",
                            schema, i, (i * stride + 1) % total, caption_payload(fmt::format("单独的说明 {}", i)));
       }},
      {"annotation",
       [&](int i) {
         return fmt::format("INSERT INTO analyses (id, asset_id, kind, payload) VALUES ('ann-{0}-{1}', "
                            "printf('A%07d', {2}), 'annotation', '{{\"shapes\":[{{\"token\":\"mark{1}\"}}]}}')",
                            schema, i, (i * stride + 2) % total);
       }},
      {"rename",
       [&](int i) {
         return fmt::format("UPDATE assets SET name = 'renamed {0} {1}' WHERE id = printf('A%07d', {2})", schema, i,
                            (i * stride + 3) % total);
       }},
      {"caption removed",
       [&](int i) { return fmt::format("DELETE FROM analyses WHERE id = 'one-{0}-{1}'", schema, i); }},
      {"asset added",
       [&](int i) {
         return fmt::format("INSERT INTO assets (id, name, store_path, created_at) VALUES ('new-{0}-{1}', "
                            "'added {1}', '/n/{0}/{1}', 1800000000)",
                            schema, i);
       }},
      {"asset removed", [&](int i) { return fmt::format("DELETE FROM assets WHERE id = 'new-{0}-{1}'", schema, i); }},
  };
  double first_median = -1;
  for (const Write& w : writes) {
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
      const std::string sql = w.sql(i);
      auto conn = state.lock();
      auto tx = must(db::Transaction::begin(conn.conn()), "begin");
      const auto t0 = std::chrono::steady_clock::now();
      must(conn->execute_batch(sql), w.name);
      ms.push_back(seconds_since(t0) * 1000);
      must(tx.commit(), "commit");
    }
    const double p95 = percentile(ms, 0.95);
    const bool over = check_goal && p95 > kWriteGoalMs;
    failed = failed || over;
    std::printf("  %-16s %4d writes: median %8.2f ms, p95 %8.2f ms%s\n", w.name, rounds, percentile(ms, 0.5), p95,
                check_goal ? (over ? "  OVER the goal" : "  ok") : "");
    if (first_median < 0) first_median = percentile(ms, 0.5);
  }
  return first_median;
}

}  // namespace

int main(int argc, char** argv) {
  const int total = argc > 1 ? std::atoi(argv[1]) : 250000;
  if (total < 1000) die("the library needs 1,000 assets at least");
  char tmpl[] = "/tmp/lumenarch-text-index-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) die("mkdtemp failed");
  const fs::path dir(tmpl);
  auto state = must(db::open_state(dir / "library.db"), "open");
  int previous = 0;
  for (const db::Migration& m : db::migration_list())
    if (m.name.ends_with("_fts_row_lookup")) previous = m.number - 1;
  if (previous < 19) die("no migration of the index's row lookup");
  must(db::migrate_to(*state, 18), "migrate to 18");
  auto t0 = std::chrono::steady_clock::now();
  fill(*state, total);
  must(db::migrate_to(*state, previous), "migrate to the previous schema");
  must(db::aux::install(*state), "aux install");
  std::printf("library: %d assets, a caption on every fifth, at schema %d in %.1f s\n", total, previous,
              seconds_since(t0));
  bool failed = false;

  std::printf("schema %d:\n", previous);
  const double old_caption_ms = time_writes(*state, total, 10, "old", false, failed);
  std::printf("  %d captions at that cost: about %.0f min\n", kBulk, old_caption_ms * kBulk / 60'000);

  t0 = std::chrono::steady_clock::now();
  must(db::migrate(*state), "migrate");
  std::printf("migrations %d to %d: %.2f s\n", previous + 1, db::kLatestVersion, seconds_since(t0));

  std::printf("schema %d:\n", db::kLatestVersion);
  time_writes(*state, total, 500, "new", true, failed);

  // The bulk's captions go to assets without one, spread over the library.
  const int every = std::max(1, total / kBulk);
  t0 = std::chrono::steady_clock::now();
  {
    auto conn = state->lock();
    auto tx = must(db::Transaction::begin(conn.conn()), "begin");
    must(conn->execute_batch(fmt::format(
             "INSERT INTO analyses (id, asset_id, kind, payload, created_at) SELECT 'bulk-' || id, id, 'caption', "
             "json_object('text', '批量说明 ' || rowid, 'sections', json_array(json_object('id', 's', 'body', "
             "'bulkcaption ' || rowid))), 1 FROM assets WHERE (rowid - 1) % {0} = 0 LIMIT {1}",
             every, kBulk)),
         "bulk captions");
    must(tx.commit(), "commit");
  }
  const double bulk_s = seconds_since(t0);
  const bool bulk_over = bulk_s > kBulkGoalS;
  failed = failed || bulk_over;
  // The index holds what was written: one row per asset, the bulk's text.
  auto conn = state->lock();
  const auto count = [&](const char* sql) {
    return must(conn->query_row(sql, [](db::Row r) { return r.get_i64(0); }), sql);
  };
  const std::int64_t written = count("SELECT COUNT(*) FROM analyses WHERE id LIKE 'bulk-%'");
  const std::int64_t found = count("SELECT COUNT(*) FROM library_fts WHERE library_fts MATCH '\"批量说明\"'");
  const std::int64_t rows = count("SELECT COUNT(*) FROM library_fts");
  std::printf("  %d captions in one transaction: %.2f s (%.3f ms each)%s\n", static_cast<int>(written), bulk_s,
              bulk_s * 1000 / static_cast<double>(std::max<std::int64_t>(written, 1)),
              bulk_over ? "  OVER the goal" : "  ok");
  if (found != written || rows != total) {
    std::printf("  the index is wrong: %lld of %lld captions found, %lld rows for %d assets\n",
                static_cast<long long>(found), static_cast<long long>(written), static_cast<long long>(rows), total);
    failed = true;
  }
  std::printf("goal: each write in %.0f ms at p95, %d captions in %.0f s: %s\n", kWriteGoalMs, kBulk, kBulkGoalS,
              verdict(!failed));
  std::error_code ec;
  fs::remove_all(dir, ec);
  return failed ? 1 : 0;
}
