// Generation turns end to end through the command table with the fake
// Dreamina tool on a real library: a job of two images, the Dreamina permit
// between two jobs, cancelling running and waiting jobs, and a turn
// replaced by a later turn of its job.
#include "commands/generation/create_image.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <future>

#include "codex/fake_dreamina.hpp"
#include "codex/jimeng.hpp"
#include "commands/generation/call_support.hpp"
#include "core/library/paths.hpp"
#include "core/project_canvas/project_canvas.hpp"
#include "support/processes.hpp"
#include "support/results.hpp"
#include "support/test_app.hpp"
#include "support/test_library.hpp"

namespace lumenarch::commands::generation {
namespace {

using namespace std::chrono_literals;
using codex::testing::FakeDreamina;
using commands::testing::call;
using lumenarch::testing::ok;
using lumenarch::testing::TestApp;
using lumenarch::testing::TestLibrary;
using Strings = std::vector<std::string>;

// Submits answer "sid-<call>", queries write two PNGs and succeed.
const std::string kDispatch =
    "if [ \"$1\" = query_result ]; then png a.png; png b.png; status success; "
    "else [ -f \"$FAKE_DREAMINA_STATE/slow\" ] && sleep 0.4; submit sid-$n; fi";

// The tests drive the real command table, while a scripted tool takes the place of Dreamina. A
// scenario named "each" serves the calls that have none of their own; one named by a number, such
// as "1", replaces it for that call.
class CreateImage : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_.add_project_with_thread("P", "T");
    app_.state().manage(std::shared_ptr<db::DbState>(&lib_.db(), [](db::DbState*) {}));
    // Besides the database, the app is given the test library's paths, so results are filed there.
    app_.state().manage(std::make_shared<core::library::LibraryPaths>(lib_.paths()));
    fake_.scenario("each", kDispatch);
  }

  // The extra text goes in just before the closing brace, so it must begin with a comma, as in
  // ,"count":2. Nothing is escaped, so job and turn ids must be plain text.
  static std::string args(const std::string& job, const std::string& turn, const std::string& extra = "") {
    return R"({"prompt":"猫","referenceImages":[],"provider":"jimeng","projectId":"P","threadId":"T","jobId":")" + job +
           R"(","turnKey":")" + turn + "\"" + extra + "}";
  }
  // The call blocks until the command answers, so it gets a thread of its own and the test can act
  // while the job runs. The arguments are copied into the lambda. The future's destructor waits
  // for the thread, so a failed assertion cannot leave it using a destroyed fixture.
  std::future<std::string> start(const std::string& a) {
    return std::async(std::launch::async, [this, a] { return call(app_, "codex_create_image", a, 30s); });
  }
  std::string row_status(const std::string& job) {
    return lib_.scalar("SELECT status FROM task_queue WHERE id = '" + job + "'");
  }
  // A prompt card's node id is built from job and turn: job J with turn tk has the card
  // gen-prompt:J:tk:0.
  std::string card_status(const std::string& job, const std::string& turn) {
    return lib_.scalar("SELECT json_extract(payload_json, '$.status') FROM canvas_nodes WHERE id = 'gen-prompt:" + job +
                       ":" + turn + ":0'");
  }
  // Job events as "name kind-or-status".
  Strings job_events() {
    Strings out;
    for (const std::string& e : app_.events_snapshot()) {
      const auto space = e.find(' ');
      const std::string name = e.substr(0, space);
      auto v = json::parse(e.substr(space + 1));
      if (name == "codex://chunk") out.push_back(name + " " + (*v)["kind"].as_string());
      else if (name == "creative://changed") out.push_back(name + " " + (*v)["status"].as_string());
      else out.push_back(name);
    }
    return out;
  }
  bool waits_for_permit() { return workers_waiting() > 0; }
  // Only declared here; the body follows further down, after the include that provides the permit.
  static std::size_t workers_waiting();

  FakeDreamina fake_;
  TestLibrary lib_;
  TestApp app_;
};

}  // namespace
}  // namespace lumenarch::commands::generation

#include "workers/generation_run.hpp"

namespace lumenarch::commands::generation {
namespace {

// Counts the jobs queued for the permit. The job that holds it is not what the tests look for
// here: they use this to learn that a second job has really begun to wait.
std::size_t CreateImage::workers_waiting() { return workers::dreamina_permit().waiting(); }

TEST_F(CreateImage, DreaminaJobOfTwoImages) {
  EXPECT_EQ(call(app_, "codex_create_image", args("J", "tk", R"(,"count":2)"), 30s), R"("ok":"J")");

  // The expected command line is built from a request with the same prompt and count, so the
  // comparison shows that both reach the tool unchanged and that "5.0Pro" is used when the call
  // names no model.
  codex::provider::GenRequest req;
  req.prompt = "猫";
  req.count = 2;
  ASSERT_EQ(fake_.calls().size(), 2u);
  EXPECT_EQ(fake_.argv(0), codex::jimeng::image_args(req, "5.0Pro"));
  EXPECT_EQ(fake_.argv(1).at(0), "query_result");

  // The command may answer before its last events are recorded, so the test waits for all seven
  // before it compares their order.
  ASSERT_TRUE(lumenarch::testing::eventually([&] { return job_events().size() >= 7; }));
  EXPECT_EQ(job_events(), (Strings{"creative://changed running", "codex://chunk started", "creative://changed querying",
                                   "codex://chunk submit", "creative://changed done", "codex://chunk done",
                                   "library://assets-changed"}))
      << "all events";
  EXPECT_EQ(row_status("J"), "done");
  EXPECT_EQ(card_status("J", "tk"), "done");
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM assets"), 2);
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM analyses WHERE kind = 'generation_meta'"), 2);
  // The submit was the tool's first call, so the fake named it sid-1.
  EXPECT_EQ(lib_.scalar("SELECT json_extract(payload, '$.submit_id') FROM task_queue WHERE id = 'J'"), "sid-1");
  EXPECT_TRUE(fake_.left().empty());
}

TEST_F(CreateImage, DreaminaRunsOneAtATime) {
  // This file makes the fake sleep 0.4 seconds in each submit, which leaves time to start J2 while
  // J1 is still at work.
  lumenarch::testing::write_file(fake_.state.path() / "slow", "");
  auto first = start(args("J1", "t1"));
  // J2 starts only after J1 has reached the tool, so the order of the calls below is fixed.
  ASSERT_TRUE(lumenarch::testing::eventually([&] { return fake_.calls().size() >= 1; }));
  auto second = start(args("J2", "t2"));
  EXPECT_EQ(first.get(), R"("ok":"J1")");
  EXPECT_EQ(second.get(), R"("ok":"J2")");
  // Each job makes one submit and one query. If the jobs overlapped, the second text2image could
  // come before the first query_result.
  ASSERT_EQ(fake_.calls().size(), 4u);
  // The second submit comes after the first job's query has ended.
  EXPECT_EQ(fake_.argv(0).at(0), "text2image");
  EXPECT_EQ(fake_.argv(1).at(0), "query_result");
  EXPECT_EQ(fake_.argv(2).at(0), "text2image");
  EXPECT_EQ(fake_.argv(3).at(0), "query_result");
  EXPECT_EQ(row_status("J1"), "done");
  EXPECT_EQ(row_status("J2"), "done");
}

TEST_F(CreateImage, CancellingTheRunningAndTheWaitingJob) {
  // The first call hangs, so J1 keeps the permit until it is cancelled.
  fake_.scenario("1", "hang 30");
  auto running = start(args("J1", "t1"));
  ASSERT_TRUE(lumenarch::testing::eventually([&] { return fake_.calls().size() >= 1; }));
  auto waiting = start(args("J2", "t2"));
  ASSERT_TRUE(lumenarch::testing::eventually([&] { return waits_for_permit(); }));
  const pid_t child = static_cast<pid_t>(fake_.calls().at(0)["pid"].as_unsigned());

  // J2 is cancelled first on purpose. Ending J1 first would free the permit, and J2 could then
  // reach the tool before its own cancel arrived.
  for (const std::string job : {"J2", "J1"}) {
    const std::size_t before = app_.events_snapshot().size();
    EXPECT_EQ(call(app_, "cancel_codex_create", R"({"jobId":")" + job + R"("})"), R"("ok":null)");
    // The events must have grown by the time the cancel answers, so there is no waiting here.
    EXPECT_GT(app_.events_snapshot().size(), before) << job;
  }
  EXPECT_EQ(waiting.get(), R"("err":"codex: 已取消")");
  EXPECT_EQ(running.get(), R"("err":"codex: 已取消")");
  EXPECT_TRUE(lumenarch::testing::eventually([&] { return lumenarch::testing::gone_or_zombie(child); }, 2s));
  EXPECT_EQ(fake_.calls().size(), 1u);  // the waiting job never reached the tool
  for (const auto& [job, turn] : {std::pair{"J1", "t1"}, std::pair{"J2", "t2"}}) {
    EXPECT_EQ(row_status(job), "cancelled") << job;
    EXPECT_EQ(card_status(job, turn), "cancelled") << job;
  }
  // Once ended, a cancel finds nothing and tells nothing.
  const std::size_t settled = app_.events_snapshot().size();
  EXPECT_EQ(call(app_, "cancel_codex_create", R"({"jobId":"J1"})"), R"("ok":null)");
  // A late event would come from another thread, so the test gives it a moment before checking
  // that the count has not moved.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(app_.events_snapshot().size(), settled);
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM assets"), 0);
}

TEST_F(CreateImage, AReplacedTurnLeavesTheJobToItsSuccessor) {
  // Only call 1 hangs; the second turn's calls use the ordinary script and can finish.
  fake_.scenario("1", "hang 30");
  auto first = start(args("J", "t1"));
  ASSERT_TRUE(lumenarch::testing::eventually([&] { return fake_.calls().size() >= 1; }));
  const pid_t child = static_cast<pid_t>(fake_.calls().at(0)["pid"].as_unsigned());
  auto second = start(args("J", "t2"));
  // The replaced turn answers with the same error as a cancelled one, though no cancel command was
  // sent.
  EXPECT_EQ(first.get(), R"("err":"codex: 已取消")");
  EXPECT_EQ(second.get(), R"("ok":"J")");
  // There is no waiting here: the first turn's process must be gone by the time the second turn
  // has answered.
  EXPECT_TRUE(lumenarch::testing::gone_or_zombie(child));
  EXPECT_EQ(row_status("J"), "done");
  EXPECT_EQ(lib_.scalar("SELECT json_extract(payload, '$.turn_key') FROM task_queue WHERE id = 'J'"), "t2");
  // The hanging submit was call 1, so the second turn's submit is call 2 and the row holds its id,
  // sid-2.
  EXPECT_EQ(lib_.scalar("SELECT json_extract(payload, '$.submit_id') FROM task_queue WHERE id = 'J'"), "sid-2");
  // The replaced turn wrote no final status onto its card.
  EXPECT_EQ(card_status("J", "t1"), "running");
  EXPECT_EQ(card_status("J", "t2"), "done");
  // Although the first turn ended with the cancelled error, the interface must not hear that the
  // job was cancelled, since the job went on under t2.
  for (const std::string& e : job_events()) EXPECT_NE(e, "creative://changed cancelled");
}

}  // namespace
}  // namespace lumenarch::commands::generation
