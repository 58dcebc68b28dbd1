// Finding a cloud video job by its submission key on the fake
// generate-proxy: the request, and what each answer means.
#include <gtest/gtest.h>

#include "base/time.hpp"
#include "cloud/auth.hpp"
#include "cloud/run_task.hpp"
#include "codex/lumenarch_cloud.hpp"
#include "json/parse.hpp"
#include "shell/credential_store.hpp"
#include "shell/runtime.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_generate.hpp"
#include "support/test_support.hpp"

namespace lumenarch::codex::lumenarch_cloud {
namespace {

using cloud::auth::AuthClient;
using lumenarch::testing::FakeCloud;
using lumenarch::testing::FakeGenerateProxy;
using lumenarch::testing::ScopedEnv;
using lumenarch::testing::TestCa;

// The members build on each other in this order: the CA file must exist before the variable names
// it, and the fake cloud takes the CA before the proxy is put on it. Reordering them would break
// construction.
struct Lookup {
  TestCa ca;
  ScopedEnv trust{"LUMENARCH_TEST_CA_FILE", ca.ca_file().c_str()};
  FakeCloud fake{ca};
  FakeGenerateProxy gen{fake};
  shell::Runtime rt{2, 1};
  shell::RecordingCredentialStore store;

  // Each call makes a new client and stores a session that is valid for another hour, then folds
  // the answer into one string: "id ..." for a known remote task, "none" for no id, "err ..." for
  // a failure.
  std::string ask(const cloud::client::CloudConfig& config) {
    auto client = cloud::client::CloudClient::create(config);
    EXPECT_TRUE(client);
    AuthClient auth(*client, store);
    records::TokenResponse r;
    r.access_token = "at-1";
    r.refresh_token = "rt-1";
    r.expires_at = base::time::now_unix_seconds() + 3600;
    EXPECT_TRUE(cloud::auth::store_session(auth, r));
    auto found = cloud::testing::run(rt, query_cloud_job_by_key(*client, auth, "j1", "t1"));
    if (!found) return "err " + found.error().display();
    return *found ? "id " + **found : "none";
  }
  std::string ask() { return ask({fake.base_url(), FakeCloud::kPublishableKey}); }
};

TEST(CloudJobLookup, AsksByTheVideoKeyAndReadsTheRemoteId) {
  Lookup f;
  struct Case {
    unsigned status;
    std::string body;
    std::string answer;
  };
  // A 404 means no such job, but 500 and 409 leave its state unknown and must be errors, or the
  // caller could take the job for absent. A body without a status is invalid even if it carries a
  // remote id.
  const Case cases[] = {
      {200, R"({"status":"running","remote_task_id":"rt-9"})", "id rt-9"},
      {201, R"({"status":"succeeded","remote_task_id":null})", "none"},
      {200, R"({"status":"queued"})", "none"},
      {404, R"({"error":{"message":"no such key"}})", "none"},
      {500, R"({"error":{"message":"boom"}})", "err cloud: 原视频任务状态尚无法确认，不会重新生成"},
      {409, "", "err cloud: 原视频任务状态尚无法确认，不会重新生成"},
      {200, R"({"remote_task_id":"rt-9"})", "err cloud: 原视频任务响应无效"},
      {200, "not json", "err cloud: 原视频任务响应无效"},
  };
  for (const Case& c : cases) {
    f.gen.script("get_by_key", {FakeGenerateProxy::reply(c.body, c.status)});
    EXPECT_EQ(f.ask(), c.answer) << c.status << " " << c.body;
  }
  const auto asked = f.gen.requests("get_by_key");
  // One request per row also shows that the 500 answer was not retried.
  ASSERT_EQ(asked.size(), std::size(cases));
  EXPECT_EQ(asked[0].body, R"({"action":"get_by_key","idempotency_key":"video-j1-t1"})");
  EXPECT_EQ(asked[0].method, "POST");
  EXPECT_EQ(asked[0].header("Authorization"), "Bearer at-1");
}

TEST(CloudJobLookup, NoCloudAsksNothing) {
  Lookup f;
  // With neither address nor key the lookup must fail before it sends anything.
  EXPECT_EQ(f.ask({std::nullopt, std::nullopt}), "err cloud: Cloud 未配置");
  EXPECT_TRUE(f.gen.all().empty());
}

}  // namespace
}  // namespace lumenarch::codex::lumenarch_cloud
