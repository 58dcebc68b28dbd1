// recent_gen_sessions with limit 100 over 100 finished jobs, each the only
// job of a session of 50 filed outputs with two references: median wall
// time of the whole list and per entry.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/generation/gen_job.hpp"
#include "core/library/generation_history.hpp"
#include "core/library/recent_sessions.hpp"
#include "db/connection.hpp"
#include "must.hpp"
#include "support/test_library.hpp"

namespace lib = lumenarch::core::library;
namespace db = lumenarch::db;

namespace {

constexpr int kJobs = 100;
constexpr int kOutputs = 50;
constexpr int kRuns = 15;

using lumenarch::bench::die;

// Holds the connection lock until the whole batch has run, so the BEGIN and COMMIT inside seed's
// SQL stay on one connection with nothing in between.
void exec(db::DbState& state, const std::string& sql) {
  auto conn = state.lock();
  if (auto s = conn->execute_batch(sql); !s) die(s.error().display());
}

// Gathers every row into one SQL string and runs it as a single transaction, which spares a commit
// per insert. The ids tie the rows together: job j has session Sj in its own payload, in its
// outputs' generation_session_id and in their metadata.
void seed(db::DbState& state) {
  std::string sql = "BEGIN;";
  for (int r = 0; r < 20; ++r)
    sql += fmt::format("INSERT INTO assets (id, name, store_path, created_at) VALUES ('ref{0}', 'ref{0}', "
                       "'/refs/{0}.png', 1);",
                       r);
  for (int j = 0; j < kJobs; ++j) {
    lumenarch::core::generation::GenJob job;
    job.id = fmt::format("job{}", j);
    job.provider = "codex";
    job.status = "done";
    job.prompt = "a prompt";
    job.session_id = fmt::format("S{}", j);
    job.references = {fmt::format("/refs/{}.png", j % 20)};
    job.created_at = j + 1;
    std::string payload = job.to_json();
    std::string quoted;
    // The JSON is spliced into a single-quoted SQL literal, so each apostrophe must be doubled or
    // it would end the literal early.
    for (char c : payload) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    sql += fmt::format("INSERT INTO task_queue (id, kind, payload, status, created_at) VALUES ('{}', 'generation', "
                       "'{}', 'done', {});",
                       job.id, quoted, j + 1);
    for (int o = 0; o < kOutputs; ++o) {
      const std::string id = fmt::format("o{}-{}", j, o);
      // Four consecutive outputs share a prompt and turn key through o / 4, so 50 outputs make
      // turns t0 to t12, the last with two. The time j * kOutputs + o is distinct for each row:
      // job 2, output 7 gets 107. The two references coincide when o is 0, 20 or 40.
      sql += fmt::format(
          "INSERT INTO assets (id, name, store_path, generation_session_id, created_at) VALUES ('{0}', '{0}', "
          "'/out/{0}.png', 'S{1}', 1);"
          "INSERT INTO analyses (id, asset_id, kind, payload, created_at) VALUES ('an-{0}', '{0}', "
          "'generation_meta', '{{\"session_id\":\"S{1}\",\"job_id\":\"job{1}\",\"prompt\":\"a prompt {2}\","
          "\"turn_key\":\"t{2}\",\"provider\":\"codex\",\"references\":[\"/refs/{3}.png\",\"/refs/{4}.png\"]}}', {5});",
          id, j, o / 4, j % 20, (j + o) % 20, j * kOutputs + o);
    }
  }
  sql += "COMMIT;";
  exec(state, sql);
}

}  // namespace

int main() {
  lumenarch::testing::TestLibrary library;
  seed(library.db());
  const auto folder = lib::annotations_folder(library.paths().root);
  std::vector<double> ms;
  std::size_t entries = 0;
  for (int i = 0; i < kRuns; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    // The limit is a literal, so keep it in step with kJobs.
    auto out = lib::recent_gen_sessions(library.db(), 100, folder);
    const auto t1 = std::chrono::steady_clock::now();
    // Checked after t1, so the check is not timed.
    if (!out) die(out.error().display());
    entries = out->size();
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  // With 15 sorted runs this is index 7, the exact middle; the first, cold run counts too.
  const double median = ms[ms.size() / 2];
  std::printf("recent_gen_sessions limit 100: %zu entries x %d outputs, median %.2f ms, %.3f ms per entry "
              "(min %.2f, max %.2f over %d runs)\n",
              entries, kOutputs, median, median / static_cast<double>(entries), ms.front(), ms.back(), kRuns);
  return 0;
}
