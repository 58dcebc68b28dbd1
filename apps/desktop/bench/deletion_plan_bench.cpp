// The deletion plan of a 1,000-asset project in a library with 50,000 canvas
// nodes, 10,000 jobs and 2,000 generation records of other projects: wall
// time of plan_deletion on one thread (median of five).
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/project_deletion/plan.hpp"
#include "db/connection.hpp"
#include "db/transaction.hpp"
#include "must.hpp"
#include "support/test_library.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
namespace db = lumenarch::db;
namespace pd = lumenarch::core::project_deletion;

namespace {

// Asset ids are derived from the loop counters in seed(), so these sizes depend on each other.
// Every 100th node names a project asset, which needs kProjectAssets >= kNodes / 100 (500 here),
// and the analyses name X assets by their own index, which needs kAnalyses <= kOtherAssets.
constexpr int kProjectAssets = 1'000;
constexpr int kOtherAssets = 5'000;
constexpr int kOtherProjects = 20;
constexpr int kNodes = 50'000;
constexpr int kJobs = 10'000;
constexpr int kAnalyses = 2'000;

using lumenarch::bench::die;
using lumenarch::bench::must;

// Opened in binary mode and truncated, so a file holds exactly the given bytes; a path that can't
// be opened ends the run through die().
void write(const fs::path& p, const std::string& bytes) {
  std::FILE* f = std::fopen(p.c_str(), "wb");
  if (!f) die("cannot write " + p.string());
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// Fills the library in a single transaction, so tens of thousands of inserts share one commit.
// Rows go in parents first: projects, then assets with their memberships, then the nodes, jobs and
// analyses that name them.
void seed(db::Connection& c, const fs::path& root) {
  auto tx = must(db::Transaction::begin(c), "begin");
  auto run = [&](const std::string& sql) { must(c.execute_batch(sql), "seed"); };
  run("INSERT INTO projects (id, name, workspace_path, workspace_key, created_at) VALUES ('p', 'p', '', 'kp', 1)");
  // 5,000 assets over 20 projects give each other project 250 of its own, because membership below
  // goes by i % kOtherProjects.
  for (int i = 0; i < kOtherProjects; ++i) {
    run(fmt::format("INSERT INTO projects (id, name, workspace_path, workspace_key, created_at) "
                    "VALUES ('o{0}', 'o', '', 'ko{0}', 1)", i));
  }
  for (int i = 0; i < kProjectAssets; ++i) {
    const fs::path s = root / "images" / fmt::format("p{:05}.png", i);
    const fs::path t = root / "thumbnails" / fmt::format("p{:05}.jpg", i);
    // The project's own assets get real files of a few bytes, source and thumbnail. The other
    // projects' assets below get rows with paths only, and nothing is written at those paths.
    write(s, "image");
    write(t, "thumb");
    must(c.execute("INSERT INTO assets (id, name, created_at, store_path, thumb_path, generation_session_id) "
                   "VALUES (?1, 'n', 1, ?2, ?3, ?4)",
                   fmt::format("P{:05}", i), s.string(), t.string(), fmt::format("sp{}", i)),
         "asset");
    must(c.execute("INSERT INTO project_assets VALUES ('p', ?1, 1)", fmt::format("P{:05}", i)), "member");
  }
  for (int i = 0; i < kOtherAssets; ++i) {
    must(c.execute("INSERT INTO assets (id, name, created_at, store_path, thumb_path, generation_session_id) "
                   "VALUES (?1, 'n', 1, ?2, ?3, ?4)",
                   fmt::format("X{:05}", i), (root / "images" / fmt::format("x{}.png", i)).string(),
                   (root / "thumbnails" / fmt::format("x{}.jpg", i)).string(), fmt::format("sx{}", i)),
         "other asset");
    must(c.execute("INSERT INTO project_assets VALUES (?1, ?2, 1)", fmt::format("o{}", i % kOtherProjects),
                   fmt::format("X{:05}", i)),
         "other member");
  }
  // i / 100 runs from 0 to 499, so notes elsewhere name P00000 to P00499 and the other half of p's
  // assets stays unnamed by them. Node 100 belongs to o0 and carries refs ["P00001"]; node 101
  // belongs to o1 and names X00101.
  for (int i = 0; i < kNodes; ++i) {
    // Other projects' notes naming their own assets; every 100th names one of p's.
    const std::string named = i % 100 == 0 ? fmt::format("P{:05}", i / 100) : fmt::format("X{:05}", i % kOtherAssets);
    must(c.execute("INSERT INTO canvas_nodes (id, project_id, kind, payload_json, x, y, width, height, created_at, "
                   "updated_at) VALUES (?1, ?2, 'note', ?3, 0, 0, 1, 1, 1, 1)",
                   fmt::format("n{}", i), fmt::format("o{}", i % kOtherProjects),
                   fmt::format(R"({{"schema_version":1,"text":"note {0}","refs":["{1}"],"meta":{{"w":{0}}}}})", i, named)),
         "node");
  }
  // Jobs wrap around the 5,000 other assets, so each X asset is referenced by two jobs: j7 and
  // j5007 both name X00007. Session ids don't wrap, so from sx5000 on they match no seeded asset.
  for (int i = 0; i < kJobs; ++i) {
    must(c.execute("INSERT INTO task_queue (id, kind, payload, status, created_at, project_id) "
                   "VALUES (?1, 'gen', ?2, 'done', 1, ?3)",
                   fmt::format("j{}", i),
                   fmt::format(R"({{"session_id":"sx{0}","references":["X{1:05}"],"prompt":"p {0}"}})", i,
                               i % kOtherAssets),
                   fmt::format("o{}", i % kOtherProjects)),
         "job");
  }
  // Each record sits on one X asset and references the next, g0 on X00000 naming X00001, so none
  // of them touches an asset of p.
  for (int i = 0; i < kAnalyses; ++i) {
    must(c.execute("INSERT INTO analyses (id, asset_id, kind, payload) VALUES (?1, ?2, 'generation_meta', ?3)",
                   fmt::format("g{}", i), fmt::format("X{:05}", i),
                   fmt::format(R"({{"prompt":"x","references":["X{:05}"]}})", (i + 1) % kOtherAssets)),
         "analysis");
  }
  must(tx.commit(), "commit");
}

}  // namespace

int main() {
  lumenarch::testing::TempDir dir;
  auto lib = must(lumenarch::testing::open_library(dir / "lib"), "library");
  {
    // The inner block ends this guard's life before the timing loop takes the lock again.
    auto conn = lib.db->lock();
    seed(conn.conn(), lib.paths.root);
  }
  std::vector<double> times;
  pd::DeletionPlan plan;
  for (int round = 0; round < 5; ++round) {
    auto conn = lib.db->lock();
    // The clock starts after the lock is held, so only plan_deletion is timed. Every round plans
    // against the same seeded rows, and the counts printed below come from the last round.
    const auto t0 = std::chrono::steady_clock::now();
    plan = must(pd::plan_deletion(conn.conn(), lib.paths.root, "p"), "plan");
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  std::printf("deletion plan: %d candidates, %d nodes, %d jobs, %d analyses\n", kProjectAssets, kNodes, kJobs,
              kAnalyses);
  std::printf("  exclusive %llu (files %llu), shared %llu, unsafe %llu\n",
              static_cast<unsigned long long>(plan.exclusive_asset_count),
              static_cast<unsigned long long>(plan.exclusive_file_count),
              static_cast<unsigned long long>(plan.preserved_shared_count),
              static_cast<unsigned long long>(plan.preserved_unsafe_count));
  // times is sorted by now, so index 2 is the middle of five values; it has to move if the number
  // of rounds changes.
  std::printf("  median %.3f s (min %.3f s, max %.3f s)\n", times[2], times.front(), times.back());
  return 0;
}
