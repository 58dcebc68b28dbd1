// The cloud result recovery task against the fake generate-proxy: a job
// followed to its artifact and filed, a stop while polling, a replacement,
// and a build without cloud.
#include "workers/cloud_recovery.hpp"

#include <gtest/gtest.h>

#include "base/time.hpp"
#include "cloud/auth.hpp"
#include "cloud/client.hpp"
#include "json/write.hpp"
#include "shell/credential_store.hpp"
#include "support/cloud_session.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_generate.hpp"
#include "support/images.hpp"
#include "support/test_support.hpp"
#include "workers/recovery_fixture.hpp"

namespace lumenarch::workers {
namespace {

namespace fx = lumenarch::testing::images;
using lumenarch::testing::FakeCloud;
using lumenarch::testing::FakeGenerateProxy;
using lumenarch::testing::ScopedEnv;
using lumenarch::testing::TempDir;
using lumenarch::testing::TestCa;
using testing::RecoveryLibrary;
using namespace std::chrono_literals;

// Signs in to a fake cloud and runs recoveries against its generate-proxy. Members are built in
// the order they are declared and destroyed in reverse: the certificate and its environment
// variable must precede the servers, the proxy needs the cloud, and the library goes first at the
// end, while the servers still exist.
class CloudRecovery : public ::testing::Test {
 protected:
  void SetUp() override { signed_in({fake.base_url(), FakeCloud::kPublishableKey}); }
  // A failed sign-in ends this helper but not its caller, as fatal test failures return from the
  // current function only.
  void signed_in(const cloud::client::CloudConfig& config) {
    ASSERT_NO_FATAL_FAILURE(lumenarch::testing::sign_in(r.app, config, store));
  }
  // The remote id is passed apart from the job, so a test can give the two different values.
  void start(const GenJob& job, const std::string& remote) { ASSERT_TRUE(start_cloud_recovery(job, r.context(), remote)); }
  // The bodies of the polls received so far. The recovery runs on its own, so the count may grow
  // between two calls.
  std::vector<std::string> polled() {
    std::vector<std::string> out;
    for (const auto& q : gen.requests("get")) out.push_back(q.body);
    return out;
  }

  TestCa ca;
  ScopedEnv trust{"LUMENARCH_TEST_CA_FILE", ca.ca_file().c_str()};
  TempDir tmp;
  ScopedEnv tmpdir{"TMPDIR", tmp.path().c_str()};
  FakeCloud fake{ca};
  FakeGenerateProxy gen{fake};
  shell::RecordingCredentialStore store;
  RecoveryLibrary r;
};

TEST_F(CloudRecovery, FollowsTheRemoteJobToItsArtifactAndFilesIt) {
  const std::string png = fx::png(fx::flat(8, 6, 90, 20, 30));
  // One reply for each poll: two that keep the recovery waiting, then the success that carries the
  // artifact.
  gen.script("get", {FakeGenerateProxy::reply(R"({"status":"queued"})"),
                     FakeGenerateProxy::reply(R"({"status":"running"})"),
                     FakeGenerateProxy::reply(R"({"status":"succeeded","artifact":)" +
                                              gen.artifact("/files/r.png", png, "image/png") + "}")});
  gen.script("artifact_received", {FakeGenerateProxy::reply(R"({"status":"succeeded"})")});
  GenJob j = r.card_job("C1", "lumenarch-cloud-image_hd");
  j.session_id = "sess-1";
  // Differs from the remote id given at the start, to show which of the two is used.
  j.submit_id = "old";
  start(j, "rt-1");
  // The recovery goes on after start returns, so nothing may be checked before its final chunk has
  // come.
  ASSERT_TRUE(r.wait_end("C1"));
  EXPECT_EQ(r.kinds("C1"), (std::vector<std::string>{"recover_started", "done"}));
  // The remote id it follows, not the stored one.
  EXPECT_EQ(r.chunks("C1")[0]["submit_id"].as_string(), "rt-1");
  // One poll for each scripted reply; polling ends with the success.
  EXPECT_EQ(polled().size(), 3u);
  EXPECT_EQ(polled()[0], R"({"action":"get","job_id":"rt-1"})");
  // The store path is not known in advance, so it is read back as a JSON array that fits straight
  // into the expected text.
  const std::string stored = r.lib.scalar("SELECT json_group_array(store_path) FROM assets");
  // The provider is shortened from "lumenarch-cloud-image_hd" to "lumenarch-cloud", and the
  // session is the one stored in the job, not the remote id.
  EXPECT_EQ(json::to_string(r.chunks("C1")[1]),
            R"({"elapsed_ms":0,"images":)" + stored + R"(,"job_id":"C1","kind":"done",)"
            R"("provider":"lumenarch-cloud","session_id":"sess-1","text":""})");
  EXPECT_EQ(r.lib.count("SELECT count(*) FROM analyses WHERE kind = 'generation_meta' AND "
                        "json_extract(payload, '$.submit_id') = 'rt-1'"),
            1);
  // Finishing changes the status column; the status inside the stored payload stays as it was.
  EXPECT_EQ(r.row("C1", "status || '|' || json_extract(payload, '$.status')"), "done|querying");
  EXPECT_EQ(r.prompt_card("C1"), "done");
  EXPECT_EQ(r.events_named("library://assets-changed").size(), 1u);
  EXPECT_FALSE(RecoveryLibrary::registered("C1"));
}

TEST_F(CloudRecovery, AStopWhilePollingCancelsAndAReplacedRunWritesNothing) {
  // A job that stays running; the test counts on this one reply being given for more than one
  // poll.
  gen.script("get", {FakeGenerateProxy::reply(R"({"status":"running"})")});
  GenJob j = r.card_job("C2", "lumenarch-cloud");
  start(j, "rt-2");
  // Two polls show that the recovery is inside its polling loop when the stop comes.
  ASSERT_TRUE(RecoveryLibrary::wait_until([&] { return polled().size() >= 2; }));
  ASSERT_TRUE(stop_job(RunningJobs::global(), "C2"));
  ASSERT_TRUE(r.wait_end("C2"));
  EXPECT_EQ(r.kinds("C2"), (std::vector<std::string>{"recover_started", "error"}));
  EXPECT_EQ(r.chunks("C2")[1]["message"].as_string(), kCloudStopMessage);
  EXPECT_EQ(r.row("C2", "status"), "cancelled");
  EXPECT_EQ(r.prompt_card("C2"), "querying");  // the card keeps "querying"
  // The first pause lets a poll already under way arrive. The count taken after it must then hold
  // through the second pause.
  std::this_thread::sleep_for(150ms);
  const std::size_t polls = polled().size();
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(polled().size(), polls);

  start(j, "rt-2");
  // The first run must have set the row to running before it is replaced, or the check after the
  // replacement would prove nothing.
  ASSERT_TRUE(RecoveryLibrary::wait_until([&] { return r.row("C2", "status") == "running"; }));
  start(j, "rt-2");  // replaces the first
  // Ends are counted over the whole job: the stopped run was the first, the replaced one is the
  // second, and the stop below brings the third.
  ASSERT_TRUE(r.wait_end("C2", 2));
  std::this_thread::sleep_for(100ms);
  // The replaced run has ended, yet its successor is still polling, so an end status here would
  // have come from the wrong run.
  EXPECT_EQ(r.row("C2", "status"), "running");
  ASSERT_TRUE(stop_job(RunningJobs::global(), "C2"));
  ASSERT_TRUE(r.wait_end("C2", 3));
  EXPECT_EQ(r.row("C2", "status"), "cancelled");
  EXPECT_EQ(r.lib.count("SELECT count(*) FROM assets"), 0);
}

TEST_F(CloudRecovery, FailingPollsAreToldAndListedWhileTheJobIsTakenUpAgain) {
  // A 404 does not fail the job: the recovery reports a retry and polls again.
  gen.script("get", {FakeGenerateProxy::reply("", 404)});
  GenJob j = r.card_job("C3", "lumenarch-cloud");
  // The attempt shown for this job in the list of active jobs, or 0 while no retry is listed.
  auto listed_attempt = [&]() -> std::uint32_t {
    auto entries = core::task_queue::job_list_entries(lumenarch::testing::ok(core::task_queue::list_active(r.lib.db())));
    for (const auto& e : entries)
      if (e.id == "C3" && e.poll_retry) return e.poll_retry->attempt;
    return 0;
  };
  start(j, "rt-3");
  ASSERT_TRUE(RecoveryLibrary::wait_until([&] { return listed_attempt() >= 2; }));
  std::vector<json::Value> retries;
  for (const json::Value& c : r.chunks("C3"))
    if (c["kind"].as_string() == "poll_retry") retries.push_back(c);
  // Just a lower limit, since more retries may come between the wait and this reading.
  ASSERT_GE(retries.size(), 2u);
  EXPECT_EQ(retries[0]["attempt"].as_unsigned(), 1u);
  EXPECT_EQ(retries[1]["attempt"].as_unsigned(), 2u);
  EXPECT_EQ(retries[1]["reason"].as_string(), "云端暂时找不到这个任务");
  EXPECT_EQ(retries[1]["detail"].as_string(), "HTTP 404");

  ASSERT_TRUE(stop_job(RunningJobs::global(), "C3"));
  ASSERT_TRUE(r.wait_end("C3"));
  EXPECT_EQ(r.row("C3", "status"), "cancelled");
  // The retry note is kept apart from the job row, so the stop has to clear it as well.
  EXPECT_EQ(core::generation::poll_retry_of("C3"), std::nullopt) << "a stopped job retries nothing";
}

TEST(CloudRecoveryWithoutCloud, FailsAtOnce) {
  RecoveryLibrary r;
  shell::RecordingCredentialStore store;
  // A client without address and key can still be created; the lack shows when the recovery uses
  // it.
  auto client = cloud::client::CloudClient::create({std::nullopt, std::nullopt});
  ASSERT_TRUE(client);
  r.app.state().manage(std::make_shared<cloud::client::CloudClient>(*client));
  r.app.state().manage(std::make_shared<cloud::auth::AuthClient>(*client, store));
  GenJob j = r.card_job("C3", "lumenarch-cloud");
  // The start itself succeeds. The failure comes afterwards as an error chunk, in the row and on
  // the card.
  ASSERT_TRUE(start_cloud_recovery(j, r.context(), "rt-3"));
  ASSERT_TRUE(r.wait_end("C3"));
  EXPECT_EQ(r.kinds("C3"), (std::vector<std::string>{"recover_started", "error"}));
  EXPECT_EQ(r.chunks("C3")[1]["message"].as_string(), "cloud: 当前构建未配置 Lumenarch Cloud");
  EXPECT_EQ(r.row("C3", "status || '|' || error"), "failed|cloud: 当前构建未配置 Lumenarch Cloud");
  EXPECT_EQ(r.prompt_card("C3"), "failed");
}

}  // namespace
}  // namespace lumenarch::workers
