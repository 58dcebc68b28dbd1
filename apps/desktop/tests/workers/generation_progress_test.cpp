// The progress forwarder on a real library: payloads of every message, the
// submit recorded in the row and on the prompt card before its event, and
// a late submit that leaves a finished job alone.
#include "workers/generation_progress.hpp"

#include <gtest/gtest.h>

#include <future>

#include "core/generation/task_queue.hpp"
#include "core/project_canvas/generation_projection.hpp"
#include "core/project_canvas/project_canvas.hpp"
#include "json/write.hpp"
#include "shell/asio_runtime.hpp"
#include "support/results.hpp"
#include "support/test_app.hpp"
#include "support/test_library.hpp"

namespace lumenarch::workers {
namespace {

namespace asio = boost::asio;
namespace provider = codex::provider;
using core::generation::GenJob;
using lumenarch::testing::ok;
using lumenarch::testing::TestApp;
using lumenarch::testing::TestLibrary;
using Strings = std::vector<std::string>;

// Each payload is compared as exact text, so this also pins the member order, which is
// alphabetical in every case, and which members are left out when there is nothing to say.
TEST(ChunkPayload, EveryKind) {
  struct Case {
    provider::GenChunk chunk;
    std::string json;
  };
  // An empty image list and a missing session id or detail drop their members, while an empty text
  // and an elapsed time of 0 are still written. A default PollRetry turns into the kind
  // "poll_resumed" and carries nothing but the job id.
  const std::vector<Case> cases = {
      {provider::Delta{"画好了"}, R"({"job_id":"j","kind":"delta","text":"画好了"})"},
      {provider::Submit{"s-1"}, R"({"job_id":"j","kind":"submit","submit_id":"s-1"})"},
      {provider::Done{"t", "jimeng", {}, std::nullopt, 12},
       R"({"elapsed_ms":12,"job_id":"j","kind":"done","provider":"jimeng","text":"t"})"},
      {provider::Done{"", "codex-cli", {"/lib/a.png", "/lib/b.png"}, "th", 0},
       R"({"elapsed_ms":0,"images":["/lib/a.png","/lib/b.png"],"job_id":"j","kind":"done","provider":"codex-cli","session_id":"th","text":""})"},
      {provider::Error{"坏了"}, R"({"job_id":"j","kind":"error","message":"坏了"})"},
      {provider::PollRetry{3, "云端暂时找不到这个任务", "HTTP 404", 1700000000000},
       R"({"attempt":3,"detail":"HTTP 404","job_id":"j","kind":"poll_retry","next_at":1700000000000,"reason":"云端暂时找不到这个任务"})"},
      {provider::PollRetry{1, "无法连接", std::nullopt, 5},
       R"({"attempt":1,"job_id":"j","kind":"poll_retry","next_at":5,"reason":"无法连接"})"},
      {provider::PollRetry{}, R"({"job_id":"j","kind":"poll_resumed"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::to_string(chunk_payload(c.chunk, "j")), c.json);
}

// Wraps the forwarder so that a test thread can wait for its end: the promise is fulfilled only
// after forward_progress has returned. The id and the receiver are taken by value and live in the
// coroutine frame; app is a reference and must outlive the task.
asio::awaitable<void> forward(shell::App& app, std::string id, shell::async::Receiver<provider::GenChunk> rx,
                              bool agent, std::shared_ptr<std::promise<void>> done) {
  co_await forward_progress(app, std::move(id), std::move(rx), agent);
  done->set_value();
}

class Forwarder : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_.add_project_with_thread("P", "T");
  }
  // The library keeps ownership of the database, so the shared pointer gets a deleter that does
  // nothing. It is a separate step from SetUp so that a test can also run the forwarder with no
  // database in the app state.
  void share_db() { app_.state().manage(std::shared_ptr<db::DbState>(&lib_.db(), [](db::DbState*) {})); }

  // Stores a running job and projects it onto a prompt card. Job id, project, thread and turn key
  // are the same in both, so a later submit can be checked on the row and on the card.
  GenJob canvas_job(const std::string& id, bool agent = false) {
    GenJob j;
    j.internal_agent = agent;
    j.id = id;
    j.provider = "jimeng";
    j.status = "running";
    j.prompt = "猫";
    j.created_at = 1;
    j.project_id = "P";
    j.thread_id = "T";
    j.turn_key = "tk";
    ok(core::task_queue::upsert_job(lib_.db(), j));
    core::project_canvas::GenerationProjectionInput in;
    in.project_id = "P";
    in.thread_id = "T";
    in.generation_conversation_id = id;
    in.generation_job_id = id;
    in.turn_key = "tk";
    in.prompt = j.prompt;
    ok(core::project_canvas::project_generation_job(lib_.db(), in));
    return j;
  }

  // Sends the messages, closes the channel and waits for the forwarder.
  void run(const std::string& id, std::vector<provider::GenChunk> chunks, bool agent = false) {
    auto [tx, rx] = shell::async::make_channel<provider::GenChunk>();
    auto done = std::make_shared<std::promise<void>>();
    auto ended = done->get_future();
    // The forwarder is started before anything is sent, so it is there to drain the channel while
    // the sends below are waited for one by one.
    shell::spawn_task(app_.runtime(), forward(app_, id, std::move(rx), agent, done));
    for (auto& c : chunks) {
      auto sent = std::make_shared<std::promise<bool>>();
      auto f = sent->get_future();
      // The lambda captures nothing and takes the sender, the chunk and the promise as parameters.
      // They are then held by the coroutine frame and stay valid after the lambda object itself is
      // gone.
      shell::co_spawn_detached(app_.runtime(), [](provider::ChunkSender s, provider::GenChunk c,
                                                  std::shared_ptr<std::promise<bool>> p) -> asio::awaitable<void> {
        bool ok = co_await s.send(std::move(c));
        p->set_value(ok);
      }(tx, std::move(c), sent));
      // Every send is a task of its own, so waiting for each before starting the next is what
      // keeps the chunks in the order given.
      ASSERT_TRUE(f.get());
    }
    { auto gone = std::move(tx); }
    // The forwarder ends when the channel closes, which needs this function's own sender dropped
    // first, as done just above. The time limit turns a forwarder that never ends into a failure
    // instead of a hang.
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }

  // Reads one value from the payload of the prompt card. The path is pasted into the SQL
  // unescaped, so pass plain literals such as "$.status". There is no filter by job, so the test
  // should have a single card.
  std::string card(const std::string& path) {
    return lib_.scalar("SELECT json_extract(payload_json, '" + path + "') FROM canvas_nodes WHERE kind = 'prompt'");
  }

  // Declared before app_ and so destroyed after it: the app state may hold a pointer to this
  // database that does not own it.
  TestLibrary lib_;
  TestApp app_;
};

TEST_F(Forwarder, SubmitReachesRowAndCardBeforeItsEvent) {
  share_db();
  canvas_job("J");
  run("J", {provider::Delta{"d"}, provider::Submit{"s-1"}, provider::Done{"t", "jimeng", {}, std::nullopt, 5}});
  EXPECT_EQ(app_.events, (Strings{
                             R"(codex://chunk {"job_id":"J","kind":"delta","text":"d"})",
                             R"(creative://changed {"jobId":"J","projectId":"P","status":"querying","threadId":"T","turnKey":"tk"})",
                             R"(codex://chunk {"job_id":"J","kind":"submit","submit_id":"s-1"})",
                             R"(codex://chunk {"elapsed_ms":5,"job_id":"J","kind":"done","provider":"jimeng","text":"t"})",
                         }));
  const auto job = core::task_queue::gen_job_from_row(*ok(core::task_queue::get(lib_.db(), "J")));
  ASSERT_TRUE(job);
  EXPECT_EQ(job->submit_id, "s-1");
  EXPECT_EQ(job->status, "querying");
  // The status column and the status inside the stored job differ on purpose here: the column
  // stays "running" while the job read from the row says "querying".
  EXPECT_EQ(lib_.scalar("SELECT status FROM task_queue WHERE id = 'J'"), "running");
  EXPECT_EQ(card("$.status"), "querying");
  EXPECT_EQ(card("$.provider_session_id"), "s-1");
}

TEST_F(Forwarder, AFailingPollIsInTheJobListUntilTheRunEnds) {
  share_db();
  canvas_job("J");
  // Gives the retry shown for the first active job. An empty list and a job without a retry both
  // come back as nullopt.
  auto listed = [&]() {
    auto rows = ok(core::task_queue::list_active(lib_.db()));
    auto entries = core::task_queue::job_list_entries(rows);
    return entries.empty() ? std::optional<core::generation::PollRetry>() : entries.at(0).poll_retry;
  };
  // The channel is handled here rather than through run(), because the job list has to be read
  // between messages while the sender is still open.
  auto [tx, rx] = shell::async::make_channel<provider::GenChunk>();
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  shell::spawn_task(app_.runtime(), forward(app_, "J", std::move(rx), false, done));
  const provider::PollRetry second{2, "云端暂时找不到这个任务", "HTTP 404", 42};
  ASSERT_TRUE(tx.try_send(provider::PollRetry{1, "云端暂时找不到这个任务", "HTTP 404", 41}));
  ASSERT_TRUE(tx.try_send(second));
  app_.wait_events(2);
  // Two retries were sent and the list shows attempt 2, so a newer retry replaces the older one.
  // Waiting for the event is enough, which means the retry is in the list by the time its event is
  // out.
  EXPECT_EQ(listed(), second);
  ASSERT_TRUE(tx.try_send(provider::PollRetry{}));
  app_.wait_events(3);
  EXPECT_EQ(listed(), std::nullopt) << "a reply read again";
  // A retry is put back so that the end of the run has something to clear. No Done or Error
  // follows; closing the channel alone has to remove it.
  ASSERT_TRUE(tx.try_send(second));
  app_.wait_events(4);
  EXPECT_EQ(listed(), second);
  { auto gone = std::move(tx); }
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(listed(), std::nullopt) << "the run is over";
}

TEST_F(Forwarder, LateSubmitLeavesAFinishedJobAlone) {
  share_db();
  canvas_job("J");
  // Card and row are both cancelled before the submit arrives, as when a job is stopped while the
  // provider is still answering.
  ok(core::project_canvas::set_prompt_node_status(lib_.db(), "P", "T", "J", "tk", "cancelled", std::nullopt));
  ok(core::task_queue::mark_cancelled(lib_.db(), "J"));
  run("J", {provider::Submit{"late"}});
  EXPECT_EQ(app_.events, (Strings{R"(codex://chunk {"job_id":"J","kind":"submit","submit_id":"late"})"}));
  EXPECT_EQ(lib_.scalar("SELECT status FROM task_queue WHERE id = 'J'"), "cancelled");
  const auto job = core::task_queue::gen_job_from_row(*ok(core::task_queue::get(lib_.db(), "J")));
  // The submit id is still recorded on the cancelled job; only the statuses are left as they were.
  EXPECT_EQ(job->submit_id, "late");
  EXPECT_EQ(job->status, "running");  // the payload's status is not reopened either
  EXPECT_EQ(card("$.status"), "cancelled");
}

TEST_F(Forwarder, AgentJobsAreRecordedSilently) {
  share_db();
  canvas_job("A", true);
  // The last argument marks the run as an agent's: the same three chunks that give four events for
  // an ordinary job give none here, yet the submit id reaches the row.
  run("A", {provider::Delta{"d"}, provider::Submit{"s"}, provider::Done{"t", "jimeng", {}, std::nullopt, 1}}, true);
  EXPECT_EQ(app_.events, Strings{});
  EXPECT_EQ(core::task_queue::gen_job_from_row(*ok(core::task_queue::get(lib_.db(), "A")))->submit_id, "s");
}

TEST_F(Forwarder, WithoutDatabaseOrRowTheEventsStillGo) {
  // The first run has no database in the app state; the second, after share_db(), has one but no
  // row for its id. In both the chunk is forwarded and the run ends normally.
  run("J", {provider::Submit{"s"}});
  share_db();
  run("nobody", {provider::Submit{"t"}});
  EXPECT_EQ(app_.events, (Strings{R"(codex://chunk {"job_id":"J","kind":"submit","submit_id":"s"})",
                                  R"(codex://chunk {"job_id":"nobody","kind":"submit","submit_id":"t"})"}));
}

}  // namespace
}  // namespace lumenarch::workers
