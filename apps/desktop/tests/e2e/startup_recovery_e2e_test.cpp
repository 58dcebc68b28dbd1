// The start-up recovery through the real program: a Dreamina retrieval
// killed mid-run with the program is taken up at the next start, beside the
// other unfinished jobs the previous run left, and the prompt cards show
// the rows' ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "codex/fake_dreamina.hpp"
#include "core/generation/gen_job.hpp"
#include "core/generation/task_queue.hpp"
#include "db/connection.hpp"
#include "support/bridge_client.hpp"
#include "support/desktop_instance.hpp"
#include "support/processes.hpp"
#include "support/test_db.hpp"
#include "support/test_support.hpp"

namespace lumenarch::e2e {
namespace {

using namespace std::chrono_literals;
using codex::testing::FakeDreamina;
using core::generation::GenJob;
using lumenarch::testing::BridgeClient;
using lumenarch::testing::DesktopInstance;
using lumenarch::testing::sql_text;
using lumenarch::testing::TempDir;

// A job with all that ties it to a card: project, thread and turn key. `submit` decides its fate
// at the next start: without an id there is nothing to fetch again. `created_at` fixes its place
// in the queries below.
GenJob card_job(const std::string& id, const std::string& provider, std::optional<std::string> submit,
                std::int64_t created_at) {
  GenJob j;
  j.id = id;
  j.provider = provider;
  j.status = "running";
  j.prompt = "p-" + id;
  j.created_at = created_at;
  j.project_id = "P";
  j.thread_id = "T";
  j.turn_key = "tk-" + id;
  j.submit_id = std::move(submit);
  return j;
}

TEST(StartupRecoveryE2E, AJobKilledMidRunIsTakenUpAtTheNextStart) {
  FakeDreamina fake;
  // In the first run a hang-* retrieval blocks, which leaves time to kill the program while the
  // job is still running.
  fake.scenario("each", "case $sid in hang-*) hang 30 ;; img-*) png a.png ;; esac");
  TempDir home;
  const auto socket = home / "b.sock";
  const auto library = lumenarch::testing::app_data(home.path()) / "library.db";
  int sleeper = 0;
  {
    DesktopInstance first(home.path(), socket);
    ASSERT_TRUE(first.wait_for_output("bridge listening on " + socket.string())) << first.output();
    BridgeClient client(socket);
    auto answer = client.request("jimeng_retrieve_orphan", R"({"submitId":"hang-1","prompt":"一只猫"})");
    ASSERT_TRUE(answer.ok) << answer.error;
    // Waits until the tool has really been called for hang-1 and notes its pid. The size check
    // comes first because other calls may have fewer arguments.
    ASSERT_TRUE(eventually([&] {
      for (const json::Value& c : fake.calls())
        if (c["argv"].as_array().size() > 2 && c["argv"].as_array()[2].as_string() == "hang-1") {
          sleeper = static_cast<int>(c["pid"].as_unsigned());
          return true;
        }
      return false;
    }));

    // What else the run leaves behind: a tool job that cannot be resumed
    // and a queued one that can.
    auto db = db::open_state(library);
    ASSERT_TRUE(db);
    // The project and thread rows come before the canvas request, which names P, and before the
    // jobs that refer to both.
    lumenarch::testing::exec_sql(**db, "INSERT INTO projects (id, name, workspace_path, workspace_key, created_at) "
                                       "VALUES ('P', 'P', '/nowhere/P', 'P', 1);"
                                       "INSERT INTO creative_threads (id, project_id, title, origin, created_at, "
                                       "updated_at) VALUES ('T', 'P', 't', 'direct', 1, 1)");
    auto canvas = client.request("project_canvas_ensure", R"({"projectId":"P"})");
    ASSERT_TRUE(canvas.ok) << canvas.error;
    // The jobs are written straight into the database, past the running program, so they stay as
    // stored until the next start reads them.
    ASSERT_TRUE(core::task_queue::upsert_job(**db, card_job("codex-1", "codex-cli", std::nullopt, 1)));
    GenJob queued = card_job("queued-1", "jimeng", "img-2", 2);
    queued.status = "queued";
    ASSERT_TRUE(core::task_queue::upsert_job(**db, queued));
    // The rows come in order of creation: 1 and 2 are set by hand, and the orphan, stamped by the
    // program, sorts last. This pins the state just before the kill.
    EXPECT_EQ(lumenarch::testing::scalar_of(**db, "SELECT group_concat(id || '=' || status, ',') FROM "
                                                   "(SELECT id, status FROM task_queue ORDER BY created_at)"),
              "codex-1=running,queued-1=queued," + std::string("orphan-hang-1=running"));
    ::kill(first.pid(), SIGKILL);
    ASSERT_TRUE(first.wait_exit());
  }
  // The killed program's tool run would outlive it; it is ours to end.
  ASSERT_GT(sleeper, 0);
  ::kill(sleeper, SIGKILL);
  // Changed before the second start, so that the retrieval of hang-1, taken up again, now gets its
  // picture instead of blocking.
  fake.scenario("each", "case $sid in hang-*|img-*) png a.png ;; esac");

  // Same home and socket as the killed run, so this start finds its database and whatever else it
  // left there.
  DesktopInstance second(home.path(), socket);
  ASSERT_TRUE(second.wait_for_output("bridge listening on " + socket.string())) << second.output();
  auto db = db::open_state(library);
  ASSERT_TRUE(db);
  auto rows = [&] {
    return lumenarch::testing::scalar_of(**db, "SELECT group_concat(id || '=' || status, ',') FROM "
                                               "(SELECT id, status FROM task_queue ORDER BY created_at)");
  };
  // All three rows must reach their end: codex-1 has no submit id and fails, while img-2 and
  // hang-1 are fetched and done.
  ASSERT_TRUE(eventually([&] { return rows() == "codex-1=failed,queued-1=done,orphan-hang-1=done"; })) << rows();
  EXPECT_EQ(lumenarch::testing::scalar_of(**db, "SELECT error FROM task_queue WHERE id = 'codex-1'"),
            "app 重启中断，codex 会话不可恢复");
  // Both cards were put on the canvas from the stored jobs and show the ends.
  EXPECT_EQ(lumenarch::testing::scalar_of(
                **db, "SELECT group_concat(json_extract(payload_json, '$.job_id') || '=' || "
                      "json_extract(payload_json, '$.status'), ',') FROM (SELECT payload_json FROM canvas_nodes "
                      "WHERE kind = 'prompt' ORDER BY json_extract(payload_json, '$.job_id'))"),
            "codex-1=failed,queued-1=done");
  // One picture for each of the two finished jobs. Only one of them gets a canvas node, as the
  // orphan was requested without a project.
  EXPECT_EQ(lumenarch::testing::count_of(**db, "SELECT count(*) FROM assets"), 2);
  EXPECT_EQ(lumenarch::testing::count_of(**db, "SELECT count(*) FROM canvas_nodes WHERE kind = 'asset'"), 1);
  // The count of 3 takes in the queued job as well as the two running ones.
  EXPECT_NE(second.output().find("启动恢复：list_running 扫到 3 条未完成 job"), std::string::npos) << second.output();
}

}  // namespace
}  // namespace lumenarch::e2e
