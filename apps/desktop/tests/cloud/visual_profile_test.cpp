// The client of the cloud's "visual-profile" against the loopback fake: the
// request bodies, the capability check, the job statuses, the poll's waits
// and the failure texts.
#include "cloud/visual_profile.hpp"

#include <gtest/gtest.h>

#include "base/ids.hpp"
#include "base/time.hpp"
#include "cloud/auth.hpp"
#include "cloud/run_task.hpp"
#include "json/parse.hpp"
#include "shell/async.hpp"
#include "shell/credential_store.hpp"
#include "shell/runtime.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_visual_profile.hpp"
#include "support/test_ca.hpp"
#include "support/test_support.hpp"

namespace lumenarch::cloud::visual_profile {
namespace {

using namespace std::chrono_literals;
using lumenarch::testing::FakeCloud;
using lumenarch::testing::FakeVisualProfile;
using lumenarch::testing::HttpResponse;
using lumenarch::testing::ScopedEnv;
using lumenarch::testing::TestCa;

HttpResponse reply(const std::string& body, unsigned status = 200) { return FakeVisualProfile::reply(body, status); }

// The smallest reply that ends a job with success. kDraftText is its draft member alone, written
// as compact JSON, which is what run_extraction returns.
constexpr const char* kDraft = R"({"status":"succeeded","draft":{"schemaVersion":1,"summary":"s"}})";
constexpr const char* kDraftText = R"({"schemaVersion":1,"summary":"s"})";

struct Fixture {
  TestCa ca;
  ScopedEnv trust{"LUMENARCH_TEST_CA_FILE", ca.ca_file().c_str()};
  FakeCloud fake{ca};
  FakeVisualProfile vp{fake};
  shell::Runtime rt{3, 1};
  shell::RecordingCredentialStore store;
  std::optional<client::CloudClient> client;
  std::shared_ptr<auth::AuthClient> auth;

  explicit Fixture(bool signed_in = true) {
    // The record of pauses is shared by the whole process, so it has to be emptied or a test would
    // also see the waits of those before it.
    shell::async::testing::forget_generation_pauses();
    auto c = client::CloudClient::create({fake.base_url(), FakeCloud::kPublishableKey});
    EXPECT_TRUE(c);
    client = *c;
    auth = std::make_shared<auth::AuthClient>(*c, store);
    // Leaves client and auth ready for use but without a session, for the tests of a signed-out
    // user.
    if (!signed_in) return;
    records::TokenResponse r;
    r.access_token = "at-1";
    r.refresh_token = "rt-1";
    // The token carries no exp claim, so this field sets the expiry. An hour keeps the refresh out
    // of these tests.
    r.expires_at = base::time::now_unix_seconds() + 3600;
    EXPECT_TRUE(auth::store_session(*auth, r));
  }

  // The cards are given as JSON text and must parse, since the result is dereferenced unchecked.
  Result<std::string> run(const std::string& cards = "[]", std::optional<std::string> requirements = std::nullopt) {
    return cloud::testing::run(rt, run_extraction(*client, *auth, *json::parse(cards), std::move(requirements)));
  }
  Status capabilities() { return cloud::testing::run(rt, check_capabilities(*client, *auth)); }
  // Folds success and failure into one string, so that a table needs a single column for both. The
  // "ok " in front keeps a draft from being taken for an error text.
  std::string text(const Result<std::string>& r) { return r ? "ok " + *r : r.error().display(); }
  std::string text(const Status& s) { return s ? "ok" : s.error().display(); }
};

TEST(VisualProfileCloud, TheJobReplyReadsFromItsBytes) {
  // Members that are not known, here z and the code inside error, are ignored, and the draft may
  // be any JSON value, even a string.
  auto full = VisualProfileJobResponse::from_slice(
      R"({"status":"queued","input_schema_version":2,"job_id":"j","draft":"x","error":{"message":"m","code":1},"z":0})");
  ASSERT_TRUE(full) << full.error().display();
  EXPECT_EQ(full->input_schema_version, 2u);
  EXPECT_EQ(full->job_id, "j");
  EXPECT_EQ(full->draft, json::Value("x"));
  EXPECT_EQ(full->error->message, "m");
  // An explicit null reads the same as an absent member.
  auto nulls = VisualProfileJobResponse::from_slice(R"({"status":"s","input_schema_version":null,"draft":null,"error":null})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->input_schema_version || nulls->draft || nulls->error);
  // Each of these must be refused: a missing or repeated status, text after the object, a version
  // that is negative, fractional or too large, and an error that is not an object. 4294967296 is
  // one more than an unsigned 32-bit number can hold.
  for (const char* bad : {R"({"job_id":"j"})", R"({"status":"a","status":"b"})", R"({"status":"a"} x)",
                          R"({"status":"a","input_schema_version":-1})", R"({"status":"a","input_schema_version":2.5})",
                          R"({"status":"a","input_schema_version":4294967296})", R"({"status":"a","error":"m"})"})
    EXPECT_FALSE(VisualProfileJobResponse::from_slice(bad)) << bad;

  // The service's own message comes first. Without it the status picks the text, and "failed" gets
  // the general one.
  EXPECT_EQ(job_failure_message(std::string("出错"), "cancelled"), "出错");
  EXPECT_EQ(job_failure_message(std::nullopt, "cancelled"), "提炼任务已取消");
  EXPECT_EQ(job_failure_message(std::nullopt, "outcome_unknown"), "请求已提交模型，但结果状态暂时无法确认");
  EXPECT_EQ(job_failure_message(std::nullopt, "failed"), "云端提炼失败");
}

// Requirements that are absent or only white space count as none. The job is then created without
// the capability check and without the two members that go with requirements, so a service that
// lacks text support can still take it.
TEST(VisualProfileCloud, BlankRequirementsCreateWithCardsAndAFreshKeyOnly) {
  Fixture f;
  f.vp.script("create", {reply(kDraft)});
  // The members stand out of order here on purpose; the request has them sorted, as the prefix
  // below shows.
  const std::string cards = R"([{"sections":[],"assetId":"a1","captionId":"c1"}])";
  for (std::optional<std::string> req : {std::optional<std::string>(), std::optional<std::string>(" \u3000\n")})
    EXPECT_EQ(f.text(f.run(cards, req)), std::string("ok ") + kDraftText);
  EXPECT_TRUE(f.vp.requests("capabilities").empty());
  EXPECT_TRUE(f.vp.requests("get").empty());
  auto created = f.vp.requests("create");
  ASSERT_EQ(created.size(), 2u);
  std::vector<std::string> keys;
  for (auto& r : created) {
    const std::string prefix = R"({"action":"create","cards":[{"assetId":"a1","captionId":"c1","sections":[]}],)"
                               R"("idempotencyKey":")";
    ASSERT_TRUE(r.body.starts_with(prefix)) << r.body;
    // The key is taken as the 26 characters of a ULID. Only the closing quote and brace may follow
    // it, which proves that no version and no requirements were sent.
    const std::string key = r.body.substr(prefix.size(), 26);
    EXPECT_TRUE(base::ids::is_ulid(key)) << r.body;
    EXPECT_EQ(r.body.substr(prefix.size() + 26), "\"}");
    keys.push_back(key);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("authorization"), "Bearer at-1");
    EXPECT_EQ(r.header("apikey"), FakeCloud::kPublishableKey);
  }
  // Two runs with the same cards are two jobs, so they must not share a key, or the second could
  // be taken for a repeat of the first.
  EXPECT_NE(keys[0], keys[1]);
}

TEST(VisualProfileCloud, RequirementsAreCheckedFirstThenSentTrimmedWithVersion2) {
  Fixture f;
  f.vp.script("capabilities", {reply(R"({"status":"ok","input_schema_version":2})")});
  f.vp.script("create", {reply(kDraft)});
  EXPECT_EQ(f.text(f.run("[]", std::string("  暖色调 \n"))), std::string("ok ") + kDraftText);
  // The list covers every action in order of arrival, so its two entries also prove that the check
  // came before the create.
  auto all = f.vp.all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].body, R"({"action":"capabilities"})");
  const std::string& body = all[1].body;
  EXPECT_TRUE(body.starts_with(R"({"action":"create","cards":[],"idempotencyKey":")")) << body;
  // The surrounding white space is gone, and the version goes along with the requirements.
  EXPECT_TRUE(body.ends_with(R"(","inputSchemaVersion":2,"requirements":"暖色调"})")) << body;
}

// A service that cannot handle text requirements must be found out before a job is created. Each
// row is tried through the check alone and through a whole run, and both have to give the same
// text.
TEST(VisualProfileCloud, EveryCapabilityFailureStopsBeforeAJob) {
  const std::string old_service = "cloud: 视觉规范卡片需要新版云服务，请更新服务后重试";
  const std::string no_text = "cloud: 当前云服务尚不支持文字视觉要求；请先使用纯图片输入或选择已有规范，文字提炼需更新云服务后使用";
  struct Case {
    const char* name;
    HttpResponse capabilities;
    std::string text;
  };
  // A version that is missing, null or below 2 means an old service. An error that names an
  // unknown action means the service does not know the check at all, which gets its own advice;
  // the match ignores case. Another message is shown as it came. In the row without a status the
  // column, 26, is that of the closing brace.
  const Case cases[] = {
      {"no version", reply(R"({"status":"ok"})"), old_service},
      {"null version", reply(R"({"status":"ok","input_schema_version":null})"), old_service},
      {"version 1", reply(R"({"status":"ok","input_schema_version":1})"), old_service},
      {"no status", reply(R"({"input_schema_version":2})"), "cloud: 解析云端提炼响应失败: missing field `status` at line 1 column 26"},
      {"unknown action, any case", reply(R"({"error":{"message":"Unknown ACTION: capabilities"}})", 400), no_text},
      {"未知 action", reply(R"({"error":{"message":"未知 action"}})", 400), no_text},
      {"another message", reply(R"({"error":{"message":"服务维护中"}})", 503), "cloud: 服务维护中"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.vp.script("capabilities", {c.capabilities});
    // A create would succeed if it were sent, so the run can fail only because of the check.
    f.vp.script("create", {reply(kDraft)});
    EXPECT_EQ(f.text(f.capabilities()), c.text) << c.name;
    EXPECT_EQ(f.text(f.run("[]", std::string("要求"))), c.text) << c.name;
    EXPECT_TRUE(f.vp.requests("create").empty()) << c.name;
  }
  // Without a session both the check and its failure stay on this side: no request reaches the
  // service.
  Fixture out(false);
  EXPECT_EQ(out.text(out.capabilities()), "cloud: 请先登录 Lumenarch 账号");
  EXPECT_TRUE(out.vp.all().empty());
}

TEST(VisualProfileCloud, TheCreateReplyDecidesWhetherToPoll) {
  struct Case {
    const char* name;
    std::string create;
    std::vector<HttpResponse> gets;
    std::string text;
    std::size_t polls;
  };
  // Only "succeeded" ends the run at once. An error message then wins over the missing draft, and
  // a string draft keeps its JSON quotes. For another status the job id matters: without one there
  // is nothing to ask for, and with one the job is polled, even if the create reply said "failed".
  const Case cases[] = {
      {"succeeded at once", kDraft, {}, std::string("ok ") + kDraftText, 0},
      {"succeeded without a draft", R"({"status":"succeeded","draft":null})", {}, "cloud: 云端提炼未返回结果", 0},
      {"succeeded with an error", R"({"status":"succeeded","error":{"message":"配额用尽"}})", {}, "cloud: 配额用尽", 0},
      {"a string draft", R"({"status":"succeeded","draft":"文字"})", {}, R"(ok "文字")", 0},
      {"queued without a job id", R"({"status":"queued"})", {}, "cloud: 云端提炼任务缺少 job_id", 0},
      {"failed with a job id", R"({"status":"failed","job_id":"j1"})", {reply(kDraft)},
       std::string("ok ") + kDraftText, 1},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.vp.script("create", {reply(c.create)});
    // The rows without replies expect no poll, so none is scripted for them.
    if (!c.gets.empty()) f.vp.script("get", c.gets);
    EXPECT_EQ(f.text(f.run()), c.text) << c.name;
    auto gets = f.vp.requests("get");
    EXPECT_EQ(gets.size(), c.polls) << c.name;
    if (!gets.empty()) { EXPECT_EQ(gets[0].body, R"({"action":"get","job_id":"j1"})"); }
  }
  Fixture none(true);
  auto unconfigured = client::CloudClient::create({std::nullopt, std::nullopt});
  ASSERT_TRUE(unconfigured);
  // The session is good but the client has no address or key. This is found before the capability
  // check that the requirement "x" would call for, so nothing is sent.
  auto r = cloud::testing::run(none.rt, run_extraction(*unconfigured, *none.auth, json::Value::array(), "x"));
  EXPECT_EQ(none.text(r), "cloud: 当前构建未配置 Lumenarch Cloud");
  EXPECT_TRUE(none.fake.requests().empty());
}

TEST(VisualProfileCloud, PollStatusesEndTheWayTheySay) {
  struct Case {
    std::string get;
    std::string text;
  };
  // These replies come last and end the poll. Statuses are compared exactly: "Running" with a
  // capital is not the pending "running" and is reported as an unexpected status.
  const Case cases[] = {
      {kDraft, std::string("ok ") + kDraftText},
      {R"({"status":"failed","error":{"message":"模型拒绝"}})", "cloud: 模型拒绝"},
      {R"({"status":"failed"})", "cloud: 云端提炼失败"},
      {R"({"status":"cancelled"})", "cloud: 提炼任务已取消"},
      {R"({"status":"outcome_unknown"})", "cloud: 请求已提交模型，但结果状态暂时无法确认"},
      {R"({"status":"Running"})", "cloud: 云端提炼任务异常状态: Running"},
      {R"({"status":"paused"})", "cloud: 云端提炼任务异常状态: paused"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.vp.script("create", {reply(R"({"status":"queued","job_id":"j1"})")});
    // Every pending status polls again before the end.
    f.vp.script("get", {reply(R"({"status":"queued"})"), reply(R"({"status":"leased"})"),
                        reply(R"({"status":"running"})"), reply(R"({"status":"uploading"})"),
                        reply(R"({"status":"cancel_requested"})"), reply(c.get)});
    EXPECT_EQ(f.text(f.run()), c.text) << c.get;
    // Five pending replies and the final one. Fewer would mean that a pending status was taken for
    // an end.
    EXPECT_EQ(f.vp.requests("get").size(), 6u) << c.get;
  }
}

TEST(VisualProfileCloud, FailedPollsBackOffAndAGoodPollResetsTheWait) {
  Fixture f;
  f.vp.script("create", {reply(R"({"status":"queued","job_id":"j1"})")});
  // An HTTP error, a body that is not JSON and a reply without a status all count as failed polls.
  // None of them ends the job, since the next poll may succeed.
  f.vp.script("get", {reply("{}", 500), reply("oops", 502), reply(R"({"nostatus":1})"), reply("{}", 500),
                      reply(R"({"status":"running"})"), reply("{}", 500), reply(kDraft)});
  EXPECT_EQ(f.text(f.run()), std::string("ok ") + kDraftText);
  auto at = f.vp.arrivals("get");
  ASSERT_EQ(at.size(), 7u);
  // 10, 20, 40, 40 s, 5 s after "running", then 10 s again: read as asked,
  // since a loaded machine stretches the real gaps; those only show each
  // wait was slept.
  const std::vector<std::chrono::milliseconds> want = {10s, 20s, 40s, 40s, 5s, 10s};
  EXPECT_EQ(shell::async::testing::generation_pauses(), want);
  // generation_wait turns the wait that was asked for into the one slept in the test, so each gap
  // is held against that and not against the full seconds.
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_GE(at[i + 1] - at[i], shell::async::generation_wait(want[i])) << "gap " << i;
}

// The 500 is retried like other failed polls, but a lost sign-in cannot mend itself by waiting.
// The poll stops at the second reply, and the draft scripted as the third is never fetched.
TEST(VisualProfileCloud, ASignInFailureEndsThePollAtOnce) {
  Fixture f;
  f.vp.script("create", {reply(R"({"status":"queued","job_id":"j1"})")});
  f.vp.script("get", {reply("{}", 500), reply(R"({"error":{"message":"登录已失效，请重新登录"}})", 403), reply(kDraft)});
  EXPECT_EQ(f.text(f.run()), "cloud: 登录已失效，请重新登录");
  EXPECT_EQ(f.vp.requests("get").size(), 2u);
}

TEST(VisualProfileCloud, HttpFailureForms) {
  struct Case {
    HttpResponse create;
    std::string text;
  };
  // The service's text is used only when error is an object with a message. An HTML page or an
  // error given as a plain string falls back to the general text with the status number.
  const Case cases[] = {
      {reply("<html>bad gateway</html>", 502), "cloud: 云端提炼失败（HTTP 502）"},
      {reply(R"({"error":"forbidden"})", 403), "cloud: 云端提炼失败（HTTP 403）"},
      {reply(R"({"error":{"message":"内部错误"}})", 500), "cloud: 内部错误"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.vp.script("create", {c.create});
    EXPECT_EQ(f.text(f.run()), c.text);
    EXPECT_EQ(f.vp.requests("create").size(), 1u) << "a create request is never repeated";
  }
}

}  // namespace
}  // namespace lumenarch::cloud::visual_profile
