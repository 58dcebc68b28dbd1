// recover_cloud_video and jimeng_retrieve_orphan through the command table:
// what each refuses, the lookup by key, the rows they re-open and the
// recovery tasks they start.
#include <gtest/gtest.h>

#include "base/time.hpp"
#include "cloud/auth.hpp"
#include "cloud/client.hpp"
#include "codex/fake_dreamina.hpp"
#include "commands/generation/call_support.hpp"
#include "shell/credential_store.hpp"
#include "support/cloud_session.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_generate.hpp"
#include "support/images.hpp"
#include "workers/recovery_fixture.hpp"

namespace lumenarch::commands::generation {
namespace {

namespace fx = lumenarch::testing::images;
using codex::testing::FakeDreamina;
using lumenarch::testing::FakeCloud;
using lumenarch::testing::FakeGenerateProxy;
using lumenarch::testing::ScopedEnv;
using lumenarch::testing::sql_text;
using lumenarch::testing::TestCa;
using workers::testing::RecoveryLibrary;
using namespace std::chrono_literals;

// The library is declared last and so destroyed first, while the fake cloud, the credential store
// and the fake tool that its tasks use still exist.
class RecoveryCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(lumenarch::testing::sign_in(r.app, {fake.base_url(), FakeCloud::kPublishableKey}, store));
    // The remote job never finishes, so a started recovery keeps polling and the tests can catch
    // it in the running state.
    gen.script("get", {FakeGenerateProxy::reply(R"({"status":"running"})")});
    // An id starting with img- delivers a picture at once, while one starting with vid- stays in
    // progress until something stops it.
    tool.scenario("each", "case $sid in img-*) png a.png ;; vid-*) status querying ;; esac");
  }
  void TearDown() override {
    // Recovery tasks outlive the command that started them and sit in a process-wide registry.
    // They are stopped here, and given a moment to end, before the fixture's members are
    // destroyed. A new test that starts a task under another id has to add it to this list.
    for (const char* id : {"V1", "V2", "V3", "D1", "D2"}) workers::stop_job(workers::RunningJobs::global(), id);
    std::this_thread::sleep_for(100ms);
  }
  std::string call(const std::string& cmd, const std::string& args) { return commands::testing::call(r.app, cmd, args); }
  // A stopped video job of P/T.
  core::generation::GenJob stopped(const std::string& id, const std::string& provider,
                                   std::optional<std::string> submit, const std::string& row_status = "failed") {
    core::generation::GenJob j = r.card_job(id, provider, "video");
    j.submit_id = std::move(submit);
    workers::testing::ok(core::task_queue::upsert_job(r.lib.db(), j));
    // Status and error are set directly in the row, past the queue's own functions. The text 'old'
    // is a marker: if it is still there after a command, the command did not touch the error.
    r.lib.exec("UPDATE task_queue SET status = " + sql_text(row_status) + ", error = 'old' WHERE id = " + sql_text(id));
    return j;
  }
  std::vector<std::string> polled() {
    std::vector<std::string> out;
    for (const auto& q : gen.requests("get")) out.push_back(q.body);
    return out;
  }

  TestCa ca;
  ScopedEnv trust{"LUMENARCH_TEST_CA_FILE", ca.ca_file().c_str()};
  FakeCloud fake{ca};
  FakeGenerateProxy gen{fake};
  shell::RecordingCredentialStore store;
  FakeDreamina tool;
  RecoveryLibrary r;
};

TEST_F(RecoveryCommands, CloudVideoRefusalsAndUnconfirmedSubmissions) {
  const std::string unconfirmed = R"("err":"cloud: 原视频任务状态尚无法确认；不会重新生成")";
  EXPECT_EQ(call("recover_cloud_video", R"({"jobId":"none"})"), R"("err":"原视频任务不存在")");
  // This card is not made as a video, so it is refused even though its provider and its failed
  // status would fit.
  r.card_job("img", "lumenarch-cloud");
  r.lib.exec("UPDATE task_queue SET status = 'failed' WHERE id = 'img'");
  EXPECT_EQ(call("recover_cloud_video", R"({"jobId":"img"})"), R"("err":"待取回的云视频任务无效")");
  // A row that is already running is answered with ok and left alone, although it has no submit
  // id. The lookup by key is not tried, as the request count further down confirms.
  stopped("V0", "lumenarch-cloud", std::nullopt, "running");
  EXPECT_EQ(call("recover_cloud_video", R"({"jobId":"V0"})"), R"("ok":null)");
  EXPECT_EQ(r.row("V0", "status || '|' || error"), "running|old");

  struct Case {
    unsigned status;
    std::string body;
  };
  // Each of these leaves it open whether the first submission arrived: an error status, an answer
  // without a status, and one whose remote_task_id is null. All have to end in the same refusal,
  // not in a new generation.
  const Case lookups[] = {
      {404, R"({"error":{"message":"none"}})"},
      {500, R"({"error":{"message":"boom"}})"},
      {200, R"({"remote_task_id":"rt-x"})"},
      {200, R"({"status":"succeeded","remote_task_id":null})"},
  };
  for (const Case& c : lookups) {
    gen.script("get_by_key", {FakeGenerateProxy::reply(c.body, c.status)});
    // Writing V1 afresh puts 'old' back each round, so the error read below must come from this
    // round's call.
    stopped("V1", "lumenarch-cloud", std::nullopt);
    EXPECT_EQ(call("recover_cloud_video", R"({"jobId":"V1"})"), unconfirmed) << c.body;
    EXPECT_EQ(r.row("V1", "status || '|' || error"), "failed|原视频任务状态尚无法确认；不会重新生成") << c.body;
  }
  const auto asked = gen.requests("get_by_key");
  ASSERT_EQ(asked.size(), std::size(lookups));
  // The key is built from the stored job, V1, so the cloud can be asked about the earlier
  // submission without knowing its remote id.
  EXPECT_EQ(asked[0].body, R"({"action":"get_by_key","idempotency_key":"video-V1-tk-V1"})");
  EXPECT_TRUE(polled().empty());
}

TEST_F(RecoveryCommands, CloudVideoStartsTheRecoveryOfTheRemoteJob) {
  // Found by its key, for a provider id that carries the model.
  gen.script("get_by_key", {FakeGenerateProxy::reply(R"({"status":"running","remote_task_id":"rt-2"})")});
  // A cancelled row can be recovered as well as a failed one.
  stopped("V2", "lumenarch-cloud-seedance", std::nullopt, "cancelled");
  EXPECT_EQ(call("recover_cloud_video", R"({"jobId":"V2"})"), R"("ok":null)");
  // The answer comes back before the task's first poll, so the request has to be waited for.
  ASSERT_TRUE(RecoveryLibrary::wait_until([&] { return !polled().empty(); }));
  EXPECT_EQ(polled()[0], R"({"action":"get","job_id":"rt-2"})");
  // In SQL, joining text with NULL gives NULL, so ifnull keeps the cleared error visible. The
  // remote id found by key is now in the payload.
  EXPECT_EQ(r.row("V2", "status || '|' || ifnull(error, 'NULL') || '|' || json_extract(payload, '$.submit_id')"),
            "running|NULL|rt-2");
  // A second call finds it running and does nothing.
  EXPECT_EQ(call("recover_cloud_video", R"({"jobId":"V2"})"), R"("ok":null)");
  EXPECT_EQ(gen.requests("get_by_key").size(), 1u);

  // A stored submit id is used without asking for the key.
  stopped("V3", "lumenarch-cloud", "rt-3");
  EXPECT_EQ(call("recover_cloud_video", R"({"jobId":"V3"})"), R"("ok":null)");
  // V2's task is still polling at the same time, so the request for rt-3 can come at any place in
  // the list and all of it is searched.
  ASSERT_TRUE(RecoveryLibrary::wait_until([&] {
    for (const auto& b : polled())
      if (b == R"({"action":"get","job_id":"rt-3"})") return true;
    return false;
  }));
  EXPECT_EQ(gen.requests("get_by_key").size(), 1u);
}

TEST_F(RecoveryCommands, CloudVideoClosesTheRowWhenTheRewriteFails) {
  core::generation::GenJob j = stopped("V4", "lumenarch-cloud", "rt-4");
  // The row's owner columns no longer match its payload: the rewrite is refused.
  r.lib.exec("UPDATE task_queue SET project_id = NULL, thread_id = NULL WHERE id = 'V4'");
  // The row has already been picked for recovery when saving it fails. It has to end as failed
  // with the reason, since a row left running would have no task behind it. No poll is sent, so V4
  // needs no stop in TearDown.
  const std::string answer = call("recover_cloud_video", R"({"jobId":"V4"})");
  EXPECT_TRUE(answer.starts_with(R"("err":"generation job V4 owner cannot change)")) << answer;
  EXPECT_EQ(r.row("V4", "status || '|' || (error LIKE 'generation job V4 owner cannot change%')"), "failed|1");
  EXPECT_TRUE(polled().empty());
}

TEST_F(RecoveryCommands, RetrieveOrphanRefusesBeforeAnythingRuns) {
  const std::string invalid = R"("err":"无效的即梦任务编号")";
  // The limit is 200 characters: 201 is refused here, while 200 passes this check below and fails
  // only because its job does not exist.
  const std::string long_id(201, 'a');
  // The last entry is a JSON escape that becomes a NUL character once parsed. The list also covers
  // an empty id, a space, a slash, a leading hyphen, a semicolon and a non-ASCII letter.
  const std::string ids[] = {"", long_id, "a b", "a/b", "-x", "a;b", "猫", "a\\u0000"};
  for (const std::string& id : ids)
    EXPECT_EQ(call("jimeng_retrieve_orphan", R"({"submitId":")" + id + R"(","prompt":"p"})"), invalid) << id;
  EXPECT_EQ(call("jimeng_retrieve_orphan", R"({"submitId":")" + std::string(200, 'a') + R"(","prompt":"p","jobId":"none"})"),
            R"("err":"未找到待取回视频任务")");

  r.lib.exec("INSERT INTO task_queue (id, kind, payload, status, created_at) VALUES ('thumb', 'thumbnail', '{}', 'failed', 1)");
  stopped("img", "jimeng", "s-1");
  // Provider and submit id still match here, so the media type alone causes the refusal.
  r.lib.exec("UPDATE task_queue SET payload = json_set(payload, '$.media', 'image') WHERE id = 'img'");
  stopped("cloud", "lumenarch-cloud", "s-1");
  stopped("nosub", "jimeng", std::nullopt);
  stopped("other", "jimeng", "s-2");
  stopped("done", "jimeng", "s-1", "done");
  stopped("running", "jimeng", "s-1", "running");
  // The mismatch rows are all stopped ones, each wrong in a single respect. "done" and "running"
  // match the submission fully and are refused for their status.
  const std::pair<const char*, const char*> refused[] = {
      {"thumb", "任务数据无效"},
      {"img", "待取回任务与原视频提交不匹配"},
      {"cloud", "待取回任务与原视频提交不匹配"},
      {"nosub", "待取回任务与原视频提交不匹配"},
      {"other", "待取回任务与原视频提交不匹配"},
      {"done", "该视频正在查询或已经入库，无需重复取回"},
      {"running", "该视频正在查询或已经入库，无需重复取回"},
  };
  for (const auto& [id, message] : refused)
    EXPECT_EQ(call("jimeng_retrieve_orphan", std::string(R"({"submitId":"s-1","prompt":"p","jobId":")") + id + "\"}"),
              std::string(R"("err":")") + message + "\"")
        << id;
  EXPECT_EQ(r.row("done", "status || '|' || error"), "done|old");
  // A task started by mistake would call the tool only after the answer, so without this pause the
  // check could pass too early.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(tool.calls().empty());
}

TEST_F(RecoveryCommands, RetrieveOrphanFilesAnImageJobAndReopensAStoppedVideo) {
  // Without a job id a new row is made, named "orphan-" plus the submit id. It belongs to no
  // project, and its media type is image because the tool delivered a picture.
  EXPECT_EQ(call("jimeng_retrieve_orphan", R"({"submitId":"img-9","prompt":"一只猫","jobId":null})"), R"("ok":null)");
  ASSERT_TRUE(r.wait_end("orphan-img-9"));
  EXPECT_EQ(r.kinds("orphan-img-9"), (std::vector<std::string>{"recover_started", "done"}));
  EXPECT_EQ(r.row("orphan-img-9", "status || '|' || json_extract(payload, '$.media') || '|' || "
                                  "json_extract(payload, '$.provider') || '|' || json_extract(payload, '$.prompt') || "
                                  "'|' || json_extract(payload, '$.submit_id') || '|' || (project_id IS NULL)"),
            "done|image|jimeng|一只猫|img-9|1");
  EXPECT_EQ(r.lib.count("SELECT count(*) FROM assets"), 1);

  // The tool's other name is the same tool.
  stopped("D1", "dreamina", "vid-1", "cancelled");
  EXPECT_EQ(call("jimeng_retrieve_orphan", R"({"submitId":"vid-1","prompt":"p","jobId":"D1"})"), R"("ok":null)");
  // The row's status and the status inside the payload are separate values, and both are moved on
  // from the stopped state.
  EXPECT_EQ(r.row("D1", "status || '|' || ifnull(error, 'NULL') || '|' || json_extract(payload, '$.status')"),
            "running|NULL|querying");
  // The answer can come before the task is registered. The cancel below needs a registered job to
  // stop.
  ASSERT_TRUE(RecoveryLibrary::wait_until([] { return RecoveryLibrary::registered("D1"); }));
  EXPECT_EQ(call("jimeng_retrieve_orphan", R"({"submitId":"vid-1","prompt":"p","jobId":"D1"})"),
            R"("err":"该视频正在查询或已经入库，无需重复取回")");
  EXPECT_EQ(commands::testing::call(r.app, "cancel_codex_create", R"({"jobId":"D1"})"), R"("ok":null)");
  // The cancel answers at once and the row is closed later by the task, so its end is awaited
  // before reading.
  ASSERT_TRUE(r.wait_end("D1"));
  EXPECT_EQ(r.row("D1", "status"), "cancelled");
}

}  // namespace
}  // namespace lumenarch::commands::generation
