// One page of every library view in every order on a library of 250,000
// assets (or the number given as the first argument): a folder of 100,000,
// a colour of 40,000, a tag of 25,000, a collection, a smart folder and a
// search, each by newest, oldest and name: the first page when the view's
// order is not known (its first opening, or after another program wrote
// the library), the first page right after this program renamed one of
// its assets (what a click on the view costs once the library has changed),
// then its first, middle and last page of 500; median and p95
// wall time of the call the grid makes for a page (records, the page's
// memberships and the view's count), and of the ids alone of the whole view
// (select-all); and the pages of the grid's default view, the whole library
// newest first as list_assets answers it. The goal is the grid's: a page in
// 100 ms at p95.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/library/colors.hpp"
#include "core/library/queries.hpp"
#include "core/library/view.hpp"
#include "db/aux.hpp"
#include "db/connection.hpp"
#include "db/migrate.hpp"
#include "db/read_pool.hpp"
#include "db/transaction.hpp"
#include "frames.hpp"
#include "must.hpp"

namespace fs = std::filesystem;
namespace lib = lumenarch::core::library;
namespace db = lumenarch::db;
namespace records = lumenarch::records;

namespace {

constexpr int kRounds = 9;
constexpr std::int64_t kPage = 500;
constexpr double kGoalMs = 100;

using lumenarch::bench::die;
using lumenarch::bench::must;
using lumenarch::bench::percentile;
using lumenarch::bench::verdict;

// Names from a few words and a number, so that many tie and numbers of
// several widths sort by value; creation times repeat every 50,000 rows.
void fill(db::DbState& state, int total) {
  auto conn = state.lock();
  auto tx = must(db::Transaction::begin(conn.conn()), "begin");
  must(conn->execute_batch(
           "INSERT INTO folders (id, name, kind) VALUES ('big', 'Big', 'folder'), ('other', 'Other', 'folder');"
           "INSERT INTO folders (id, name, kind, smart_query) VALUES ('jpgs', 'JPEG', 'smart', 'ext:jpg');"
           "INSERT INTO folders (id, name, kind) VALUES ('best', 'Best', 'collection');"
           "INSERT INTO tags (id, name) VALUES ('t1', 'sunny');"
           "INSERT INTO projects (id, name, workspace_path, workspace_key, created_at) VALUES ('p1', 'One', '/w', "
           "'p1', 1);"),
       "folders");
  const std::string sql = fmt::format(R"sql(
    WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {0} - 1),
    words(k, w) AS (VALUES (0, 'sunset'), (1, 'forest'), (2, '城市'), (3, '海边'), (4, 'Portrait'),
                           (5, 'studio'), (6, '夜景'), (7, 'mountain'), (8, 'street'), (9, '花园'))
    INSERT INTO assets (id, name, ext, store_path, thumb_path, size, width, height, source, folder_id, created_at)
    SELECT printf('V%07d', n.i), a.w || ' ' || (n.i % 5000) || CASE WHEN n.i % 100 = 0 THEN ' harbor' ELSE '' END,
           CASE WHEN n.i % 4 = 0 THEN 'jpg' ELSE 'png' END, '/s/' || n.i, '/t/' || n.i, 1000, 640, 480,
           'imported', CASE WHEN n.i % 5 < 2 THEN 'big' WHEN n.i % 5 = 2 THEN 'other' END,
           1700000000 + n.i % 50000
    FROM n JOIN words a ON a.k = n.i % 10)sql",
                                      total);
  must(conn->execute_batch(sql), "assets");
  must(conn->execute_batch(fmt::format(
           "INSERT INTO asset_colors (asset_id, bucket) SELECT id, 'red' FROM assets WHERE rowid % {0} = 0;"
           "INSERT INTO asset_colors (asset_id, bucket) SELECT id, 'blue' FROM assets WHERE rowid % 3 = 0;"
           "INSERT INTO asset_tags (asset_id, tag_id) SELECT id, 't1' FROM assets WHERE rowid % 10 = 1;"
           "INSERT INTO asset_collections (asset_id, folder_id, created_at) SELECT id, 'best', 1 FROM assets WHERE "
           "rowid % 50 = 7;"
           "INSERT INTO project_assets (project_id, asset_id, created_at) SELECT 'p1', id, 1 FROM assets WHERE "
           "rowid % 7 = 0;",
           std::max(1, total / 40000))),
       "memberships");
  must(tx.commit(), "commit");
  // No ANALYZE: the program never runs it, so its planner works without statistics.
  must(conn->execute_batch("PRAGMA wal_checkpoint(TRUNCATE);"), "checkpoint");
}

// A commit of another connection than the program's writer.
void touch_from_another_program(const fs::path& file) {
  sqlite3* other = nullptr;
  if (sqlite3_open_v2(file.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) die("open another");
  if (sqlite3_exec(other, "UPDATE folders SET name = name WHERE id = 'other'", nullptr, nullptr, nullptr) != SQLITE_OK)
    die(sqlite3_errmsg(other));
  sqlite3_close(other);
}

records::LibraryViewFilter filter(std::optional<std::string> search, std::optional<std::string> smart,
                                  std::optional<std::string> folder, std::optional<std::string> collection,
                                  std::optional<std::string> color) {
  return {std::move(search), std::move(smart), std::move(folder), std::move(collection), std::move(color)};
}

}  // namespace

int main(int argc, char** argv) {
  const int total = argc > 1 ? std::atoi(argv[1]) : 250000;
  if (total <= 0) die("the number of assets must be positive");
  char tmpl[] = "/tmp/lumenarch-view-page-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) die("mkdtemp failed");
  const fs::path dir(tmpl);
  const fs::path file = dir / "library.db";
  auto state = must(db::open_state(file), "open");
  must(db::migrate(*state), "migrate");
  const auto t0 = std::chrono::steady_clock::now();
  fill(*state, total);
  db::enable_read_pool(state, file, db::default_read_pool_size());
  must(db::aux::install(*state), "aux install");
  must(db::aux::fill(*state), "aux fill");
  // As the program does at its start.
  lib::prime_view_orders(*state);
  std::printf("library: %d assets, built in %.1f s\n", total,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());

  struct View {
    const char* name;
    records::LibraryViewFilter f;
  };
  const View views[] = {
      {"whole library", filter({}, {}, {}, {}, {})},
      {"folder of 2/5", filter({}, {}, "big", {}, {})},
      {"colour of 40k", filter({}, {}, {}, {}, "red")},
      {"colour of 1/3", filter({}, {}, {}, {}, "blue")},
      {"tag of 1/10", filter({}, "tag:sunny", {}, {}, {})},
      {"smart folder of 1/4", filter({}, {}, "jpgs", {}, {})},
      {"collection of 1/50", filter({}, {}, {}, "best", {})},
      {"search of 1/100", filter("harbor", {}, {}, {}, {})},
  };
  struct Sort {
    const char* name;
    lib::ViewSort sort;
  };
  const Sort sorts[] = {{"newest", lib::ViewSort::Newest}, {"oldest", lib::ViewSort::Oldest},
                        {"name", lib::ViewSort::Name}};

  std::vector<double> every;
  int missed = 0;
  std::printf("\n  %-22s %-7s %6s %22s %22s %22s %22s %22s %14s\n", "view", "order", "count", "first open p50/p95",
              "after a rename p50/p95", "first page p50/p95", "middle page p50/p95", "last page p50/p95",
              "all ids p50");
  for (const View& v : views) {
    for (const Sort& s : sorts) {
      auto time = [&](std::int64_t offset, std::int64_t limit, bool ids) {
        std::vector<double> ms;
        for (int r = 0; r < kRounds; ++r) {
          const auto a = std::chrono::steady_clock::now();
          auto page = lib::list_library_view_page(*state, v.f, {offset, limit, s.sort, ids});
          if (!page) die(page.error().display());
          ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
        }
        return ms;
      };
      // The first opening of a view: its order not known yet, as after a
      // commit of another program.
      std::vector<double> cold;
      for (int r = 0; r < kRounds; ++r) {
        touch_from_another_program(file);
        const auto a = std::chrono::steady_clock::now();
        must(lib::list_library_view_page(*state, v.f, {0, kPage, s.sort, false}), "page");
        cold.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
      }
      // The click on a view after this program renamed one of its assets.
      std::vector<double> changed;
      for (int r = 0; r < kRounds; ++r) {
        must(state->lock()->execute("UPDATE assets SET name = ?1 WHERE rowid = ?2", fmt::format("renamed {}", r),
                                    static_cast<std::int64_t>(1 + (r * 7919) % total)),
             "rename");
        const auto a = std::chrono::steady_clock::now();
        must(lib::list_library_view_page(*state, v.f, {0, kPage, s.sort, false}), "page");
        changed.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
      }
      const auto first = must(lib::list_library_view_page(*state, v.f, {0, kPage, s.sort, false}), "page");
      const std::int64_t count = first.count;
      const std::int64_t last_offset = std::max<std::int64_t>(0, (count - 1) / kPage * kPage);
      std::vector<double> a = time(0, kPage, false);
      std::vector<double> b = time(last_offset / 2 / kPage * kPage, kPage, false);
      std::vector<double> c = time(last_offset, kPage, false);
      const auto ids = time(0, -1, true);
      for (const std::vector<double>* m : {&cold, &changed, &a, &b, &c}) {
        every.insert(every.end(), m->begin(), m->end());
        if (percentile(*m, 0.95) > kGoalMs) ++missed;
      }
      std::printf("  %-22s %-7s %6lld %10.1f / %6.1f ms %10.1f / %6.1f ms %10.1f / %6.1f ms %10.1f / %6.1f ms "
                  "%10.1f / %6.1f ms %11.1f ms\n",
                  v.name, s.name, static_cast<long long>(count), percentile(cold, 0.5), percentile(cold, 0.95),
                  percentile(changed, 0.5), percentile(changed, 0.95), percentile(a, 0.5), percentile(a, 0.95), percentile(b, 0.5),
                  percentile(b, 0.95), percentile(c, 0.5), percentile(c, 0.95), percentile(ids, 0.5));
    }
  }
  // The grid's default view, the whole library newest first, pages with
  // list_assets and count_assets, with and without the project assets'
  // hide flag: its last page (the End key) after another program's commit
  // and after this program's rename, then its pages.
  std::printf("\n  %-22s %-7s %6s %22s %22s %22s %22s %22s\n", "default listing", "hide", "count",
              "last after commit", "last after rename", "first page p50/p95", "middle page p50/p95",
              "last page p50/p95");
  for (const bool hide : {false, true}) {
    auto page = [&](std::int64_t offset) {
      const auto a = std::chrono::steady_clock::now();
      must(lib::list_assets(*state, std::nullopt, std::nullopt, hide, kPage, offset), "list_assets");
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count();
    };
    const std::int64_t count = must(lib::count_assets(*state, std::nullopt, hide), "count_assets");
    const std::int64_t last_offset = std::max<std::int64_t>(0, (count - 1) / kPage * kPage);
    std::vector<double> cold, changed, a, b, c;
    for (int r = 0; r < kRounds; ++r) {
      touch_from_another_program(file);
      cold.push_back(page(last_offset));
    }
    for (int r = 0; r < kRounds; ++r) {
      must(state->lock()->execute("UPDATE assets SET name = ?1 WHERE rowid = ?2", fmt::format("renamed again {}", r),
                                  static_cast<std::int64_t>(1 + (r * 4111) % total)),
           "rename");
      changed.push_back(page(last_offset));
    }
    for (int r = 0; r < kRounds; ++r) {
      a.push_back(page(0));
      b.push_back(page(last_offset / 2 / kPage * kPage));
      c.push_back(page(last_offset));
    }
    for (const std::vector<double>* m : {&cold, &changed, &a, &b, &c}) {
      every.insert(every.end(), m->begin(), m->end());
      if (percentile(*m, 0.95) > kGoalMs) ++missed;
    }
    std::printf("  %-22s %-7s %6lld %10.1f / %6.1f ms %10.1f / %6.1f ms %10.1f / %6.1f ms %10.1f / %6.1f ms "
                "%10.1f / %6.1f ms\n",
                "whole library", hide ? "on" : "off", static_cast<long long>(count), percentile(cold, 0.5),
                percentile(cold, 0.95), percentile(changed, 0.5), percentile(changed, 0.95), percentile(a, 0.5),
                percentile(a, 0.95), percentile(b, 0.5), percentile(b, 0.95), percentile(c, 0.5), percentile(c, 0.95));
  }

  std::vector<double> palette;
  for (int r = 0; r < kRounds; ++r) {
    const auto a = std::chrono::steady_clock::now();
    must(lib::palette_overview(*state, std::nullopt), "palette");
    palette.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
  }
  std::printf("\ncolour swatches (palette_overview): p50 %.1f ms, p95 %.1f ms\n", percentile(palette, 0.5),
              percentile(palette, 0.95));
  std::printf("\nevery page: p50 %.1f ms, p95 %.1f ms; %d of %zu views and pages over the goal (p95 <= %.0f ms): %s\n",
              percentile(every, 0.5), percentile(every, 0.95), missed, (std::size(views) * std::size(sorts) + 2) * 5,
              kGoalMs, verdict(missed == 0));
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
