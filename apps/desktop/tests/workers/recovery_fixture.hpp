/*
 * Builds a test library with one project and thread, hands its database and paths to a recording
 * app as managed state, and lets tests plant jobs and read back what happened to them. A test
 * stores a job, runs the code under test with the context or the app, waits for an ending chunk,
 * then compares rows, cards and events. The waiting has to come first, because the readers look
 * once at the state of that moment.
 */
#pragma once
// A library with project P, thread T and its canvas, registered in a
// recording app as the recovery tasks find it, and what tests read back:
// the chunks of a job, the row, the prompt card.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/generation/task_queue.hpp"
#include "core/library/paths.hpp"
#include "core/project_canvas/generation_projection.hpp"
#include "core/project_canvas/project_canvas.hpp"
#include "json/parse.hpp"
#include "support/results.hpp"
#include "support/test_app.hpp"
#include "support/test_library.hpp"
#include "workers/recovery_support.hpp"
#include "workers/running_jobs.hpp"

namespace lumenarch::workers::testing {

using namespace std::chrono_literals;
using core::generation::GenJob;
using lumenarch::testing::ok;
using lumenarch::testing::sql_text;

class RecoveryLibrary {
 public:
  RecoveryLibrary() {
    lib.add_project_with_thread("P", "T");
    // The deleter does nothing because lib owns the DbState; a usual one would free an object that
    // the library still holds.
    db = std::shared_ptr<db::DbState>(&lib.db(), [](db::DbState*) {});
    paths = std::make_shared<core::library::LibraryPaths>(lib.paths());
    app.state().manage(db);
    app.state().manage(paths);
  }

  RecoveryContext context() { return RecoveryContext{&app, db, paths}; }

  // A job of P/T with its prompt card, stored as its runner left it.
  GenJob card_job(const std::string& id, const std::string& provider, const std::string& media = "image") {
    GenJob j;
    j.id = id;
    j.provider = provider;
    j.media = media;
    j.status = "running";
    j.prompt = "一只猫";
    j.created_at = 100;
    j.project_id = "P";
    j.thread_id = "T";
    j.turn_key = "tk-" + id;
    j.conversation_id = "conv-" + id;
    ok(core::task_queue::upsert_job(lib.db(), j));
    core::project_canvas::GenerationProjectionInput in;
    in.project_id = "P";
    in.thread_id = "T";
    // The projection input repeats the job's own keys, so row and card refer to the same turn: id
    // "a" gives "tk-a" and "conv-a" in both.
    in.generation_conversation_id = *j.conversation_id;
    in.generation_job_id = j.id;
    in.turn_key = *j.turn_key;
    in.prompt = j.prompt;
    ok(core::project_canvas::project_generation_job(lib.db(), in));
    return j;
  }

  // The "codex://chunk" payloads of one job, in emit order.
  std::vector<json::Value> chunks(const std::string& job_id) {
    std::vector<json::Value> out;
    for (const std::string& e : app.events_snapshot()) {
      if (!e.starts_with("codex://chunk ")) continue;
      // The channel name has no space, so the first space ends it and the rest is the payload,
      // whatever spaces that holds.
      auto v = json::parse(e.substr(e.find(' ') + 1));
      if (v && (*v)["job_id"].is_string() && (*v)["job_id"].as_string() == job_id) out.push_back(std::move(*v));
    }
    return out;
  }
  std::vector<std::string> kinds(const std::string& job_id) {
    std::vector<std::string> out;
    for (const json::Value& c : chunks(job_id)) out.push_back(c["kind"].as_string());
    return out;
  }
  // Waits until the job's last chunk is one that ends a run.
  bool wait_end(const std::string& job_id, std::size_t ends = 1, std::chrono::milliseconds limit = 20s) {
    // Counts the ending chunks of the whole snapshot anew on each pass, so a test that expects a
    // second run to end passes ends = 2.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      std::size_t n = 0;
      for (const std::string& k : kinds(job_id))
        if (k == "done" || k == "error" || k == "recover_polling") ++n;
      if (n >= ends) {
        std::this_thread::sleep_for(50ms);  // the events and writes after the chunk
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::vector<std::string> events_named(const std::string& name) {
    std::vector<std::string> out;
    // The added space keeps a name from matching a longer one that begins with it.
    for (const std::string& e : app.events_snapshot())
      if (e.starts_with(name + " ")) out.push_back(e.substr(name.size() + 1));
    return out;
  }
  // The columns go into the SQL as they are, so a caller may pass an expression; only the id is
  // quoted.
  std::string row(const std::string& id, const std::string& columns) {
    return lib.scalar("SELECT " + columns + " FROM task_queue WHERE id = " + sql_text(id));
  }
  std::string prompt_card(const std::string& job_id) {
    return lib.scalar("SELECT json_extract(payload_json, '$.status') FROM canvas_nodes "
                      "WHERE kind = 'prompt' AND json_extract(payload_json, '$.job_id') = " + sql_text(job_id));
  }
  static bool registered(const std::string& job_id) { return RunningJobs::global().lock().contains(job_id); }
  static bool wait_until(const std::function<bool()>& what, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so it is asked at least once even with a limit of
    // zero.
    while (!what()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // Members are destroyed in reverse order: lib comes first so that it outlives the app, whose
  // state holds the pointer to lib's database.
  lumenarch::testing::TestLibrary lib;
  lumenarch::testing::TestApp app;
  std::shared_ptr<db::DbState> db;
  std::shared_ptr<core::library::LibraryPaths> paths;
};

}  // namespace lumenarch::workers::testing
