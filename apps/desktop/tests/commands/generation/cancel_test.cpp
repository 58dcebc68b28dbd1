// Cancelling through the command table a job whose runner is registered in
// this process: the runner stops, the row and the prompt card say
// "cancelled", and the interface hears of the canvas change once.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "app/dispatch.hpp"
#include "core/generation/task_queue.hpp"
#include "core/project_canvas/generation_projection.hpp"
#include "core/project_canvas/project_canvas.hpp"
#include "json/parse.hpp"
#include "shell/asio_runtime.hpp"
#include "support/results.hpp"
#include "support/test_app.hpp"
#include "support/test_library.hpp"
#include "support/table_call.hpp"
#include "workers/running_jobs.hpp"

namespace lumenarch::commands::generation {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using core::generation::GenJob;
using lumenarch::testing::ok;
using lumenarch::testing::ReplyRecorder;
using lumenarch::testing::sql_text;
using lumenarch::testing::TestApp;

// This coroutine takes the place of a job's worker. The race ends on an hour's sleep or on the
// registration's stop signal, so within a test only a cancel can end it. Both arguments are taken
// by value, so the coroutine owns them after start_runner has returned.
asio::awaitable<void> runner(workers::RunnerRegistration reg, std::shared_ptr<std::promise<std::string>> out) {
  auto outcome = co_await shell::async::race(shell::async::sleep(std::chrono::hours(1)), reg.stop());
  auto* stopped = std::get_if<shell::async::Stopped>(&outcome);
  // The registration is finished before the promise is set. A test that has seen the future become
  // ready can therefore cancel again and count on finding no entry.
  reg.finish();
  out->set_value(stopped ? stopped->reason : "done");
}

class CancelCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_.add_project_with_thread("P", "T");
    // The deleter does nothing because lib_ owns the database, and the app only borrows it.
    app_.state().manage(std::shared_ptr<db::DbState>(&lib_.db(), [](db::DbState*) {}));
  }

  // A job on the canvas of P/T, stored as its runner left it.
  GenJob stored_job(const std::string& id) {
    GenJob j;
    j.id = id;
    j.provider = "lumenarch-cloud";
    // The status column does not repeat this word: the last test stores a "querying" job and reads
    // its row back as "running".
    j.status = "querying";
    j.prompt = "一只猫";
    j.created_at = 100;
    j.project_id = "P";
    j.thread_id = "T";
    j.turn_key = "tk-" + id;
    j.submit_id = "sub-" + id;
    j.conversation_id = id;
    return j;
  }
  // The job must have a conversation id and a turn key, since both optionals are dereferenced
  // unchecked. No submit id is passed on, so the new prompt card has no provider session yet.
  void put_on_canvas(const GenJob& j) {
    core::project_canvas::GenerationProjectionInput in;
    in.project_id = "P";
    in.thread_id = "T";
    in.generation_conversation_id = *j.conversation_id;
    in.generation_job_id = j.id;
    in.turn_key = *j.turn_key;
    in.prompt = j.prompt;
    ok(core::project_canvas::project_generation_job(lib_.db(), in));
  }

  std::future<std::string> start_runner(const std::string& id) {
    auto out = std::make_shared<std::promise<std::string>>();
    auto f = out->get_future();
    // Registering happens here, before the coroutine is spawned, so a cancel sent right after this
    // function returns finds the entry even if the runner has not begun to run.
    auto reg = workers::RunnerRegistration::start(workers::RunningJobs::global(), id);
    shell::spawn_task(app_.runtime(), runner(std::move(reg), out));
    return f;
  }

  // The two fallback texts keep a command the table did not take apart from one that gave no
  // answer within five seconds.
  std::string cancel(const std::string& id) {
    auto answer = send_call(app_, "cancel_codex_create", *json::parse(R"({"jobId":)" + json::to_json_string(id) + "}"));
    return answer ? answer->wait(5s).value_or("<no answer>") : "<not dispatched>";
  }

  // The columns text goes into the query as it is, so it may be an SQL expression such as status
  // || '|' || payload; only the id is quoted.
  std::string row(const std::string& id, const std::string& columns) {
    return lib_.scalar("SELECT " + columns + " FROM task_queue WHERE id = " + sql_text(id));
  }
  // The ifnull is needed because joining with NULL in SQLite makes the whole text NULL, which
  // would hide the status too.
  std::string prompt_card(const std::string& job_id) {
    return lib_.scalar("SELECT json_extract(payload_json, '$.status') || '|' || "
                       "ifnull(json_extract(payload_json, '$.provider_session_id'), 'NULL') FROM canvas_nodes "
                       "WHERE kind = 'prompt' AND json_extract(payload_json, '$.job_id') = " +
                       sql_text(job_id));
  }

  // The library is declared before the app and so outlives it, as the app's state points into the
  // library's database.
  lumenarch::testing::TestLibrary lib_;
  TestApp app_;
};

TEST_F(CancelCommand, StopsTheRunnerMarksRowAndPromptCardAndEmitsOnce) {
  GenJob j = stored_job("cancel-1");
  ok(core::task_queue::upsert_job(lib_.db(), j));
  put_on_canvas(j);
  std::future<std::string> ended = start_runner(j.id);

  EXPECT_EQ(cancel(j.id), R"("ok":null)");
  ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(ended.get(), "cancelled");
  // The payload must still equal the job as it was stored: the cancel changes the row's status and
  // finish time but not the payload.
  EXPECT_EQ(row(j.id, "status || '|' || (finished_at IS NOT NULL) || '|' || payload"),
            "cancelled|1|" + j.to_json());
  // put_on_canvas gave the card no session, so "sub-cancel-1" can only have been copied from the
  // job's submit id by the cancel.
  EXPECT_EQ(prompt_card(j.id), "cancelled|sub-cancel-1");
  EXPECT_EQ(app_.events, (std::vector<std::string>{
                             R"(creative://changed {"jobId":"cancel-1","projectId":"P","status":"cancelled",)"
                             R"("threadId":"T","turnKey":"tk-cancel-1"})"}));

  // The second finds no entry: nothing is written and nothing is emitted.
  lib_.exec("UPDATE task_queue SET finished_at = 7");
  // The 7 above and "querying" here are marks that a cancel would overwrite, so finding both
  // unchanged shows that the second call wrote nothing.
  lib_.exec("UPDATE canvas_nodes SET payload_json = json_set(payload_json, '$.status', 'querying') "
            "WHERE kind = 'prompt'");
  EXPECT_EQ(cancel(j.id), R"("ok":null)");
  EXPECT_EQ(row(j.id, "status || '|' || finished_at"), "cancelled|7");
  EXPECT_EQ(prompt_card(j.id), "querying|sub-cancel-1");
  EXPECT_EQ(app_.events.size(), 1u);
}

TEST_F(CancelCommand, WithoutACanvasTurnOrForAnAgentOnlyTheRowIsCancelled) {
  GenJob no_turn = stored_job("cancel-2");
  no_turn.project_id.reset();
  no_turn.thread_id.reset();
  no_turn.turn_key.reset();
  GenJob agent = stored_job("cancel-3");
  agent.internal_agent = true;
  for (const GenJob& j : {no_turn, agent}) {
    ok(core::task_queue::upsert_job(lib_.db(), j));
    // The job without a turn key must skip this step, as put_on_canvas would dereference an empty
    // optional. The agent job does get a card, which the check after the loop relies on.
    if (j.turn_key) put_on_canvas(j);
    std::future<std::string> ended = start_runner(j.id);
    EXPECT_EQ(cancel(j.id), R"("ok":null)") << j.id;
    ASSERT_EQ(ended.wait_for(5s), std::future_status::ready) << j.id;
    EXPECT_EQ(ended.get(), "cancelled");
    EXPECT_EQ(row(j.id, "status"), "cancelled") << j.id;
  }
  // The agent's card is still as it was projected, with no session id, although its row was
  // cancelled.
  EXPECT_EQ(prompt_card(agent.id), "running|NULL");
  EXPECT_TRUE(app_.events.empty());
  // Nothing registered: the answer is the same and the row stays.
  ok(core::task_queue::upsert_job(lib_.db(), stored_job("cancel-4")));
  EXPECT_EQ(cancel("cancel-4"), R"("ok":null)");
  // With no runner registered, the cancel still answers ok but does not mark the row itself.
  EXPECT_EQ(row("cancel-4", "status"), "running");
}

}  // namespace
}  // namespace lumenarch::commands::generation
