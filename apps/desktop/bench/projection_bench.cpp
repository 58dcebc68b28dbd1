// A generation job projected with four new references onto a canvas of
// 5,000 visible nodes and 200 groups: median wall time on one thread, for a
// prompt card placed right of the content and for one anchored in the
// middle of the dense content (the reference grid then has to search).
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/project_canvas/generation_projection.hpp"
#include "db/connection.hpp"
#include "db/transaction.hpp"
#include "support/test_library.hpp"

namespace fs = std::filesystem;
namespace pc = lumenarch::core::project_canvas;
namespace db = lumenarch::db;

namespace {

constexpr int kNodes = 5'000;
constexpr int kGroups = 200;
constexpr int kColumns = 50;
constexpr int kRuns = 31;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "projection_bench: %s\n", what.c_str());
  std::exit(1);
}

template <class R>
void must(R&& r, const char* what) {
  if (!r) die(fmt::format("{}: {}", what, r.error().display()));
}

// Notes of 190 × 220 on a 230 × 260 pitch; the first five nodes of every
// 25 form a group with a box around them.
void build_canvas(db::DbState& state) {
  auto conn = state.lock();
  auto tx = db::Transaction::begin(conn.conn());
  must(tx, "begin");
  must(conn->execute_batch(
           "INSERT INTO projects (id, name, workspace_path, workspace_key, created_at, updated_at) VALUES "
           "('p', 'P', '', 'blank:p', 1, 1);"
           "INSERT INTO project_canvases (project_id, created_at, updated_at) VALUES ('p', 1, 1);"
           "INSERT INTO creative_threads (id, project_id, title, origin, created_at, updated_at) VALUES "
           "('A', 'p', 'a', 'direct', 1, 1);"),
       "seed");
  for (int i = 0; i < kNodes; ++i) {
    const double x = 230.0 * (i % kColumns);
    const double y = 260.0 * (i / kColumns);
    must(conn->execute("INSERT INTO canvas_nodes (id, project_id, kind, payload_json, x, y, width, height, created_at, "
                       "updated_at) VALUES (?1, 'p', 'note', '{\"schema_version\":1,\"text\":\"\"}', ?2, ?3, 190, 220, "
                       "1, 1)",
                       fmt::format("n{}", i), x, y),
         "node");
  }
  for (int g = 0; g < kGroups; ++g) {
    const int first = g * (kNodes / kGroups);
    const double x = 230.0 * (first % kColumns);
    const double y = 260.0 * (first / kColumns);
    must(conn->execute("INSERT INTO canvas_groups (id, project_id, name, x, y, width, height, created_at, updated_at) "
                       "VALUES (?1, 'p', 'g', ?2, ?3, 1150, 240, 1, 1)",
                       fmt::format("g{}", g), x - 10, y - 10),
         "group");
    for (int k = 0; k < 5; ++k) {
      must(conn->execute("INSERT INTO canvas_group_items (project_id, group_id, node_id, ordinal) VALUES ('p', ?1, ?2, "
                         "?3)",
                         fmt::format("g{}", g), fmt::format("n{}", first + k), k),
           "group item");
    }
  }
  must(conn->execute("INSERT INTO canvas_nodes (id, project_id, thread_id, kind, payload_json, x, y, width, height, "
                     "created_at, updated_at) VALUES ('anchor', 'p', 'A', 'prompt', "
                     "'{\"schema_version\":1,\"text\":\"t\"}', 5760, 6500, 260, 148, 1, 1)"),
       "anchor");
  must(tx->commit(), "commit");
}

double thread_cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Figures {
  double wall_ms, cpu_ms;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Median wall time and median CPU time of the thread (the machine may be
// shared, so the CPU figure is the one-core cost).
Figures measure(db::DbState& state, bool anchored, int& job) {
  std::vector<double> times;
  std::vector<double> cpu;
  for (int run = 0; run < kRuns; ++run) {
    pc::GenerationProjectionInput in;
    in.project_id = "p";
    in.thread_id = "A";
    in.generation_conversation_id = "conv";
    in.generation_job_id = fmt::format("job{}", job++);
    in.turn_key = "t";
    in.prompt = "a cat";
    // Paths of no card yet, so every run creates four reference cards.
    for (int r = 0; r < 4; ++r) in.references.push_back(fmt::format("/nowhere/{}-{}.png", job, r));
    if (anchored) in.retry_anchor_node_id = "anchor";
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = thread_cpu_ms();
    must(pc::project_generation_job(state, in), "projection");
    cpu.push_back(thread_cpu_ms() - c0);
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return {median(times), median(cpu)};
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/lumenarch-projection-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) die("mkdtemp failed");
  const fs::path dir(tmpl);
  auto state = lumenarch::testing::open_library(dir);
  if (!state) die(state.error().display());
  build_canvas(*state->db);
  std::printf("canvas: %d visible nodes, %d groups\n", kNodes, kGroups);
  int job = 0;
  const Figures right = measure(*state->db, false, job);
  const Figures anchored = measure(*state->db, true, job);
  std::printf("job projection, 4 new references, right of content: median %.2f ms wall, %.2f ms CPU (goal < 20 ms)\n",
              right.wall_ms, right.cpu_ms);
  std::printf(
      "job projection, 4 new references, anchored inside the content: median %.2f ms wall, %.2f ms CPU (goal < 20 "
      "ms)\n",
      anchored.wall_ms, anchored.cpu_ms);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return right.cpu_ms < 20 && anchored.cpu_ms < 20 ? 0 : 1;
}
