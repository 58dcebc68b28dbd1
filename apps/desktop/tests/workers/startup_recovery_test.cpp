// The start-up recovery over planted rows: every row of its decision table,
// the failed cloud video taken up again, and the prompt cards re-projected
// with their row statuses before the decisions.
#include "workers/startup_recovery.hpp"

#include <gtest/gtest.h>

#include "base/time.hpp"
#include "cloud/auth.hpp"
#include "cloud/client.hpp"
#include "cloud/run_task.hpp"
#include "codex/fake_dreamina.hpp"
#include "shell/credential_store.hpp"
#include "support/cloud_session.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_generate.hpp"
#include "support/images.hpp"
#include "workers/recovery_fixture.hpp"

namespace lumenarch::workers {
namespace {

namespace fx = lumenarch::testing::images;
using codex::testing::FakeDreamina;
using lumenarch::testing::FakeCloud;
using lumenarch::testing::FakeGenerateProxy;
using lumenarch::testing::ScopedEnv;
using lumenarch::testing::TestCa;
using testing::RecoveryLibrary;
using namespace std::chrono_literals;

// Joins the fixture library to a fake command-line tool and a fake cloud, so recovery can follow
// jobs of both kinds to their end without a real service.
class StartupRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    // The submit id picks the outcome: one that starts with "img-" yields a picture, and another
    // makes the tool fail with "task not found".
    fake_tool.scenario("each", "case $sid in img-*) png a.png ;; *) echo 'task not found' >&2; exit 1 ;; esac");
    // A fatal assertion inside sign_in only leaves that helper; the wrapper ends SetUp too, and
    // the test body is then not run.
    ASSERT_NO_FATAL_FAILURE(lumenarch::testing::sign_in(r.app, {fake.base_url(), FakeCloud::kPublishableKey}, store));
    const std::string png = fx::png(fx::flat(8, 6, 90, 20, 30));
    // The job query reports success with an artifact straight away, so a followed cloud job can
    // finish at its first poll.
    gen.script("get", {FakeGenerateProxy::reply(R"({"status":"succeeded","artifact":)" +
                                                gen.artifact("/files/r.png", png, "image/png") + "}")});
    gen.script("artifact_received", {FakeGenerateProxy::reply(R"({"status":"succeeded"})")});
  }

  // A stored job of P/T planted with a row status of its own, its card not
  // yet on the canvas.
  GenJob plant(const std::string& id, const std::string& provider, const std::string& media,
               std::optional<std::string> submit, const std::string& row_status, std::int64_t created_at,
               bool turn = true) {
    GenJob j;
    j.id = id;
    j.provider = provider;
    j.media = media;
    j.status = "running";
    j.prompt = "p-" + id;
    j.created_at = created_at;
    j.project_id = "P";
    j.thread_id = "T";
    // Without a turn key the job has nothing to tie it to a prompt card, which the
    // "cloud-vid-noturn" case relies on.
    if (turn) j.turn_key = "tk-" + id;
    j.submit_id = std::move(submit);
    testing::ok(core::task_queue::upsert_job(r.lib.db(), j));
    // The wanted status is written straight into the row after the insert, so the returned job
    // still says "running" whatever the row holds.
    r.lib.exec("UPDATE task_queue SET status = " + testing::sql_text(row_status) + " WHERE id = " +
               testing::sql_text(id));
    return j;
  }
  void recover() {
    // The lambda captures nothing and takes the app as a parameter, so the coroutine keeps no
    // reference to the lambda object itself. It returns an int to give the runner a result.
    auto run = [](shell::App& app) -> boost::asio::awaitable<int> {
      co_await recover_unfinished_jobs(app);
      co_return 0;
    };
    cloud::testing::run(r.app.runtime(), run(r.app));
  }
  std::string ending(const std::string& id) {
    const std::vector<json::Value> c = r.chunks(id);
    // "-" stands for a job that sent no chunk, which sets it apart from one whose last chunk has
    // no message.
    if (c.empty()) return "-";
    const json::Value& last = c.back();
    return last["kind"].as_string() + (last["message"].is_string() ? " " + last["message"].as_string() : "");
  }

  // The order matters: the environment variable and the fake cloud need the certificate authority,
  // and the proxy needs the cloud. The library with its app comes last, so it is destroyed before
  // the services it talks to.
  FakeDreamina fake_tool;
  TestCa ca;
  ScopedEnv trust{"LUMENARCH_TEST_CA_FILE", ca.ca_file().c_str()};
  FakeCloud fake{ca};
  FakeGenerateProxy gen{fake};
  shell::RecordingCredentialStore store;
  RecoveryLibrary r;
};

// Plants one job for each case and compares row, last chunk and card. The created_at values 1 to
// 12 fix the order in which the jobs are listed, and the check of the lookup keys depends on it.
TEST_F(StartupRecovery, DecidesEveryUnfinishedJob) {
  // The first lookup is for "cloud-vid-found" and learns the id "rt-found". The lookups for
  // "cloud-vid-lost" and "cloud-vid-failed" come later and must both end as unconfirmed.
  gen.script("get_by_key", {FakeGenerateProxy::reply(R"({"status":"running","remote_task_id":"rt-found"})"),
                            FakeGenerateProxy::reply(R"({"error":{"message":"no"}})", 404)});
  // Has a submit id and still fails, since this provider's session cannot be resumed.
  plant("codex", "codex-cli", "image", "s", "running", 1);
  plant("dream-q", "jimeng", "image", "img-q", "queued", 2);
  plant("dream-none", "dreamina", "image", std::nullopt, "running", 3);
  plant("cloud-img", "lumenarch-cloud", "image", "rt-img", "running", 4);
  plant("cloud-img-none", "lumenarch-cloud-image_hd", "image", std::nullopt, "running", 5);
  plant("cloud-vid", "lumenarch-cloud", "video", "rt-vid", "running", 6);
  plant("cloud-vid-noturn", "lumenarch-cloud", "video", std::nullopt, "running", 7, false);
  plant("cloud-vid-found", "lumenarch-cloud-seedance", "video", std::nullopt, "running", 8);
  plant("cloud-vid-lost", "lumenarch-cloud", "video", std::nullopt, "queued", 9);
  // A failed cloud video without a submit id is looked up once more, while the cancelled one below
  // is left as it is.
  plant("cloud-vid-failed", "lumenarch-cloud", "video", std::nullopt, "failed", 10);
  plant("cloud-vid-cancelled", "lumenarch-cloud", "video", std::nullopt, "cancelled", 11);
  plant("finished", "jimeng", "image", "img-f", "done", 12);

  recover();
  // These four are followed after their decision and need a wait. The other jobs are checked
  // without one, so their outcome must stand when recover() returns.
  for (const char* id : {"dream-q", "cloud-img", "cloud-vid", "cloud-vid-found"}) ASSERT_TRUE(r.wait_end(id)) << id;

  // One line of the expected table; an empty card means that the canvas has no node at all for the
  // job.
  struct Expect {
    std::string id;
    std::string row;  // status|error
    std::string chunk;
    std::string card;
  };
  const std::string not_resumable = "app 重启中断，codex 会话不可恢复";
  const std::string unconfirmed = "原视频提交状态待核对，不会自动重新生成";
  // Row and chunk texts are spelled out separately because they can differ: a job without a submit
  // id gets a longer error in its row than in its chunk.
  const Expect table[] = {
      {"codex", "failed|" + not_resumable, "error " + not_resumable, "failed"},
      {"dream-q", "done|NULL", "done", "done"},
      {"dream-none", "failed|重启前未拿到 submit_id，无法续查", "error 未拿到 submit_id，无法续查", "failed"},
      {"cloud-img", "done|NULL", "done", "done"},
      {"cloud-img-none", "failed|重启前未拿到 submit_id，无法续查", "error 未拿到 submit_id，无法续查", "failed"},
      {"cloud-vid", "done|NULL", "done", "done"},
      {"cloud-vid-noturn", "failed|重启前未拿到 submit_id，无法续查", "error 未拿到 submit_id，无法续查", ""},
      {"cloud-vid-found", "done|NULL", "done", "done"},
      // The canvas keeps the status the re-projection gave it.
      {"cloud-vid-lost", "failed|" + unconfirmed, "error " + unconfirmed, "queued"},
      {"cloud-vid-failed", "failed|" + unconfirmed, "error " + unconfirmed, "failed"},
      {"cloud-vid-cancelled", "cancelled|NULL", "-", "cancelled"},
      {"finished", "done|NULL", "-", "done"},
  };
  for (const Expect& e : table) {
    // Joining text with NULL gives NULL in SQL, so ifnull turns a missing error into the word: a
    // finished job reads "done|NULL".
    EXPECT_EQ(r.row(e.id, "status || '|' || ifnull(error, 'NULL')"), e.row) << e.id;
    EXPECT_EQ(ending(e.id), e.chunk) << e.id;
    if (e.card.empty())
      EXPECT_EQ(r.lib.count("SELECT count(*) FROM canvas_nodes WHERE json_extract(payload_json, '$.job_id') = " +
                            testing::sql_text(e.id)),
                0);
    else
      EXPECT_EQ(r.prompt_card(e.id), e.card) << e.id;
  }
  // The found submission is stored and followed; the lookups went in list order.
  EXPECT_EQ(r.row("cloud-vid-found", "json_extract(payload, '$.submit_id')"), "rt-found");
  // Each key is "video-", the job id, "-" and the turn key, so the job "cloud-vid-lost" with turn
  // key "tk-cloud-vid-lost" gives "video-cloud-vid-lost-tk-cloud-vid-lost".
  std::vector<std::string> keys;
  for (const auto& q : gen.requests("get_by_key")) keys.push_back(json::parse(q.body)->find("idempotency_key")->as_string());
  EXPECT_EQ(keys, (std::vector<std::string>{"video-cloud-vid-found-tk-cloud-vid-found", "video-cloud-vid-lost-tk-cloud-vid-lost",
                                            "video-cloud-vid-failed-tk-cloud-vid-failed"}));
  std::vector<std::string> polled;
  for (const auto& q : gen.requests("get")) polled.push_back(json::parse(q.body)->find("job_id")->as_string());
  // Sorting makes the check independent of which job polled first. A second poll of the same job
  // would still show up as an extra element and fail.
  std::sort(polled.begin(), polled.end());
  EXPECT_EQ(polled, (std::vector<std::string>{"rt-found", "rt-img", "rt-vid"}));
}

// A job that is already done gets its card and its output back on the canvas, but no chunk, as
// nothing about it is left to decide.
TEST_F(StartupRecovery, ReprojectsFinishedJobsWithTheirOutputs) {
  plant("old", "jimeng", "image", "img-old", "done", 1);
  r.lib.add_asset("A1", ", store_path", ", '/lib/a1.png'");
  // The generation_meta payload names the job and the turn key "tk-old" that plant() gave it; this
  // is what links asset A1 to the job.
  r.lib.exec("INSERT INTO analyses (id, asset_id, kind, payload, created_at) VALUES ('g1', 'A1', 'generation_meta', " +
             testing::sql_text(R"({"job_id":"old","turn_key":"tk-old"})") + ", 5)");
  r.lib.add_asset("A2");
  r.lib.exec("INSERT INTO analyses (id, asset_id, kind, payload, created_at) VALUES ('g2', 'A2', 'generation_meta', " +
             testing::sql_text(R"({"job_id":"old","turn_key":"tk-old"})") + ", 6)");
  // A2 is deleted only after its analysis was inserted, so the job once had a second output whose
  // asset is gone; no node may point to it.
  r.lib.exec("DELETE FROM assets WHERE id = 'A2'");
  recover();
  EXPECT_EQ(r.prompt_card("old"), "done");
  EXPECT_EQ(r.lib.count("SELECT count(*) FROM canvas_nodes WHERE kind = 'asset' AND asset_id = 'A1'"),
            1);
  EXPECT_EQ(r.lib.count("SELECT count(*) FROM canvas_nodes WHERE asset_id = 'A2'"), 0);
  EXPECT_TRUE(r.chunks("old").empty());
}

}  // namespace
}  // namespace lumenarch::workers
