// The preview of a library with 100,000 generation records in 20,000
// conversations, 20,000 queued jobs and 5,000 agent runs: wall time of one
// preview (discovery, planning and the report) on one thread, median of three.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/canvas_migrate/preview.hpp"
#include "db/connection.hpp"
#include "db/transaction.hpp"
#include "must.hpp"
#include "support/test_library.hpp"
#include "support/test_support.hpp"

namespace db = lumenarch::db;
namespace cm = lumenarch::core::canvas_migrate;

namespace {

constexpr int kRecords = 100'000;
constexpr int kConversations = 20'000;
constexpr int kJobs = 20'000;
constexpr int kRuns = 5'000;
constexpr int kProjects = 40;

using lumenarch::bench::die;
using lumenarch::bench::must;

// All rows go in under one transaction, so that SQLite commits once instead of once per row.
// Projects and assets are written before the rows that name them.
void seed(db::Connection& c) {
  auto tx = must(db::Transaction::begin(c), "begin");
  for (int p = 0; p < kProjects; ++p)
    must(c.execute("INSERT INTO projects (id, name, workspace_path, workspace_key, created_at) VALUES (?1, ?1, '', ?1, 1)",
                   fmt::format("p{}", p)),
         "project");
  // Record i goes to conversation i % 20,000, so the five records of a conversation lie 20,000
  // apart: c7 holds 7, 20,007, 40,007, 60,007 and 80,007. Turn and job numbers are i / 2, so
  // records 6 and 7 share t3 and j3 although they stand in c6 and c7.
  for (int i = 0; i < kRecords; ++i) {
    const std::string asset = fmt::format("A{:06}", i);
    must(c.execute("INSERT INTO assets (id, name, created_at, store_path) VALUES (?1, ?1, ?2, ?3)", asset, i,
                   fmt::format("images/{}.png", asset)),
         "asset");
    // Every fifth conversation has no project; each references an earlier output.
    const int conversation = i % kConversations;
    // As 40 is a multiple of 5, the projects p0, p5 and so on to p35 get no generation record and
    // are named by agent runs alone: c47 carries p7, c45 carries none.
    const std::string project =
        conversation % 5 == 0 ? "" : fmt::format(R"(,"project_id":"p{}")", conversation % kProjects);
    must(c.execute("INSERT INTO analyses (id, asset_id, kind, payload, created_at) VALUES (?1, ?2, 'generation_meta', ?3, ?4)",
                   fmt::format("m{}", i), asset,
                   fmt::format(R"({{"conversation_id":"c{}","turn_key":"t{}","job_id":"j{}","prompt":"prompt {}",)"
                               R"("provider":"cloud","references":["images/A{:06}.png"]{}}})",
                               conversation, i / 2, i / 2, i, (i + 997) % kRecords, project),
                   1600000000 + i * 300),
         "analysis");
  }
  // With 20,000 jobs neither modulo wraps, so each conversation gets one job: job 12 belongs to
  // c12 and refers to A000036.
  for (int i = 0; i < kJobs; ++i)
    must(c.execute("INSERT INTO task_queue (id, kind, payload, status, created_at) VALUES (?1, 'generation', ?2, 'done', ?3)",
                   fmt::format("q{}", i),
                   fmt::format(R"({{"conversation_id":"c{}","prompt":"job {}","references":["images/A{:06}.png"]}})",
                               i % (kConversations * 2), i, i * 3 % kRecords),
                   1600000000 + i),
         "job");
  // Runs are dated from 1,650,000,000 on, later than the last record at 1,629,999,700.
  for (int i = 0; i < kRuns; ++i)
    must(c.execute("INSERT INTO cloud_agent_runs (run_id, conversation_id, skill_id, status, intent_prompt,"
                   " reference_asset_ids, project_id, snapshot_json, final_asset_id, created_at, updated_at)"
                   " VALUES (?1, 'c', 's', 'done', 'p', ?2, ?3, '{\"artifacts\":[{\"id\":\"x\"}]}', ?4, ?5, ?5)",
                   fmt::format("r{}", i), fmt::format(R"(["A{:06}","A{:06}"])", i * 11 % kRecords, i * 13 % kRecords),
                   fmt::format("p{}", i % kProjects), fmt::format("A{:06}", (i * 17 + 3) % kRecords), 1650000000 + i),
         "run");
  must(tx.commit(), "commit");
}

}  // namespace

int main() {
  lumenarch::testing::TempDir dir;
  auto lib = must(lumenarch::testing::open_library(dir / "lib"), "library");
  {
    auto conn = lib.db->lock();
    seed(conn.conn());
    // Moves the seeded rows out of the write-ahead log into the database file and empties the log,
    // so that the timed previews do not read through it. The connection guard ends with this
    // block, before the first round.
    must(conn->execute_batch("PRAGMA wal_checkpoint(TRUNCATE);"), "checkpoint");
  }
  std::vector<double> times;
  std::string report;
  for (int round = 0; round < 3; ++round) {
    const auto t0 = std::chrono::steady_clock::now();
    report = must(cm::preview(lib.paths.db_path), "preview");
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  // Sorting puts the median of the three at index 1; another number of rounds needs another index.
  std::sort(times.begin(), times.end());
  std::printf("canvas_migrate preview: %d generation records in %d conversations, %d jobs, %d agent runs\n",
              kRecords, kConversations, kJobs, kRuns);
  std::printf("  report of %zu bytes\n", report.size());
  // The goal is printed for the reader and does not change the exit code.
  std::printf("  median %.3f s (min %.3f s, max %.3f s); goal under 2 s\n", times[1], times.front(), times.back());
  return 0;
}
