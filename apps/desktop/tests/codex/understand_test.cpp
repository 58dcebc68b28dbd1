// Understanding providers: the choice by id, and the cloud provider against
// the fake understand-proxy (create, polling and its waits, failure texts,
// the image sent).
#include "codex/understand.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/ids.hpp"
#include "base/time.hpp"
#include "cloud/auth.hpp"
#include "cloud/client.hpp"
#include "cloud/run_task.hpp"
#include "codex/cloud_image.hpp"
#include "json/parse.hpp"
#include "shell/async.hpp"
#include "shell/credential_store.hpp"
#include "shell/runtime.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_understand.hpp"
#include "support/images.hpp"
#include "support/test_support.hpp"

namespace lumenarch::codex::understand {
namespace {

namespace fx = lumenarch::testing::images;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using lumenarch::testing::FakeCloud;
using lumenarch::testing::FakeUnderstandProxy;
using lumenarch::testing::HttpResponse;
using lumenarch::testing::ScopedEnv;
using lumenarch::testing::TempDir;
using lumenarch::testing::TestCa;
using lumenarch::testing::write_file;

HttpResponse reply(const std::string& body, unsigned status = 200) { return FakeUnderstandProxy::reply(body, status); }

// Bad JSON is a non-fatal failure here and yields an empty Value, so the caller carries on and its
// own comparison fails too.
json::Value parsed(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// A signed-in session on the fake cloud.
struct Fixture {
  // The order of these members matters. The CA comes first because the environment variable and
  // the fake cloud are built from it, and the proxy is built on the fake cloud. Destruction runs
  // backwards, so the clients go before the store, the runtime and the server they were set up
  // with.
  TestCa ca;
  ScopedEnv trust{"LUMENARCH_TEST_CA_FILE", ca.ca_file().c_str()};
  FakeCloud fake{ca};
  FakeUnderstandProxy und{fake};
  shell::Runtime rt{3, 1};
  shell::RecordingCredentialStore store;
  std::shared_ptr<cloud::client::CloudClient> client;
  std::shared_ptr<cloud::auth::AuthClient> auth;
  TempDir files;

  Fixture() {
    // The recorded pauses are not part of the fixture, so those of an earlier test must be dropped
    // here; otherwise expect_waits would compare against a list that is too long.
    shell::async::testing::forget_generation_pauses();
    auto c = cloud::client::CloudClient::create({fake.base_url(), FakeCloud::kPublishableKey});
    EXPECT_TRUE(c);
    client = std::make_shared<cloud::client::CloudClient>(*c);
    auth = std::make_shared<cloud::auth::AuthClient>(*c, store);
    records::TokenResponse r;
    r.access_token = "at-1";
    r.refresh_token = "rt-1";
    // An hour ahead, so the session stays current for the whole test and "at-1" is the token that
    // the requests carry.
    r.expires_at = base::time::now_unix_seconds() + 3600;
    EXPECT_TRUE(cloud::auth::store_session(*auth, r));
  }
  // Each call makes its own understander as a local, which works because run hands back the
  // finished result before u goes out of scope. The proxy, client and session stay those of the
  // fixture, so requests add up over several calls in one test.
  Result<UnderstandOutput> describe(GenRequest run = prompt_only(), UnderstandOperation op = UnderstandOperation::Caption) {
    CloudUnderstander u(rt, client, auth);
    return cloud::testing::run(rt, u.describe(op, std::move(run)));
  }
  static GenRequest prompt_only() {
    GenRequest r;
    r.prompt = "请描述这张图片";
    return r;
  }
  // Milliseconds between the gets.
  std::vector<std::chrono::milliseconds> get_gaps() const {
    const auto at = und.arrivals("get");
    std::vector<std::chrono::milliseconds> out;
    // Starts at the second arrival, so n gets give n - 1 gaps, and none or one gives an empty
    // list. The time between the create and the first get is not covered.
    for (std::size_t i = 1; i < at.size(); ++i)
      out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(at[i] - at[i - 1]));
    return out;
  }
};

// The waits the poll asked for are read exactly; the gets' real gaps only
// show that each was slept (a loaded machine stretches them, never shortens).
void expect_waits(const Fixture& f, const std::vector<std::chrono::milliseconds>& product) {
  EXPECT_EQ(shell::async::testing::generation_pauses(), product);
  const auto got = f.get_gaps();
  // The sizes must agree before got[i] is read below. ASSERT leaves only this helper, so the
  // calling test goes on after a mismatch.
  ASSERT_EQ(got.size(), product.size());
  for (std::size_t i = 0; i < product.size(); ++i)
    EXPECT_GE(got[i], shell::async::generation_wait(product[i])) << "gap " << i;
}

TEST(Understand, TheProviderById) {
  shell::Runtime rt(1, 1);
  shell::RecordingCredentialStore store;
  auto c = cloud::client::CloudClient::create({"https://cloud.example", "key"});
  ASSERT_TRUE(c);
  provider::CloudClients clients{std::make_shared<cloud::client::CloudClient>(*c),
                                 std::make_shared<cloud::auth::AuthClient>(*c, store)};
  struct Case {
    const char* name;
    std::optional<std::string> id;
    bool with_cloud;
    std::string answer;  // the provider's name, or the error
  };
  // The id and the presence of the clients vary separately: "codex" works with them at hand, and
  // the cloud id fails without them. An unknown id is a cloud error here, whereas resolve_provider
  // reports a codex one, and it is quoted back untrimmed, hence the blank at the end of the last
  // answer.
  const Case cases[] = {
      {"none", std::nullopt, false, "codex"},
      {"default", "default", false, "codex"},
      {"codex", "codex", true, "codex"},
      {"cloud", "lumenarch-cloud", true, "lumenarch-cloud"},
      {"cloud without its clients", "lumenarch-cloud", false, "cloud: 账号服务尚未初始化"},
      {"capital letter", "Codex", true, "cloud: 未知理解 provider: Codex"},
      {"trailing blank", "lumenarch-cloud ", true, "cloud: 未知理解 provider: lumenarch-cloud "},
  };
  for (const auto& c : cases) {
    auto u = understander_for(rt, c.id, c.with_cloud ? std::optional(clients) : std::nullopt);
    // Folds both outcomes into one string, so a row that wrongly succeeds shows the provider's
    // name in the failure message.
    EXPECT_EQ(u ? (*u)->name() : u.error().display(), c.answer) << c.name;
  }
  // These words are also what goes over the wire: the create test below expects "autoname" as the
  // operation in the request body.
  EXPECT_EQ(operation_text(UnderstandOperation::Caption), "caption");
  EXPECT_EQ(operation_text(UnderstandOperation::Autoname), "autoname");
  EXPECT_EQ(operation_text(UnderstandOperation::Classify), "classify");
}

TEST(Understand, ACreateThatSucceedsNeedsNoGet) {
  Fixture f;
  // The blanks around the text must survive, although a text of blanks alone counts as no text in
  // HowAJobEnds. The null job_id and the unknown field "extra" must not upset the parsing.
  f.und.script("create", {reply(R"({"status":"succeeded","text":"  一只猫 \n","job_id":null,"extra":1})")});
  auto out = f.describe(Fixture::prompt_only(), UnderstandOperation::Autoname);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->text, "  一只猫 \n");
  EXPECT_EQ(out->provider, "lumenarch-cloud");
  EXPECT_FALSE(out->session_id);
  EXPECT_TRUE(f.und.requests("get").empty());

  const auto creates = f.und.requests("create");
  ASSERT_EQ(creates.size(), 1u);
  json::Value body = parsed(creates[0].body);
  ASSERT_TRUE(body["idempotency_key"].is_string());
  EXPECT_TRUE(base::ids::is_ulid(body["idempotency_key"].as_string()));
  // The idempotency key is generated, so only its ULID form can be checked. It is then removed to
  // let the rest be compared as a whole, which also catches an added or lost field: "image" has to
  // be sent as null, not left out.
  body.as_object().erase("idempotency_key");
  EXPECT_EQ(body, parsed(R"({"action":"create","image":null,"instruction":"请描述这张图片","operation":"autoname"})"));
  EXPECT_EQ(creates[0].header("authorization"), "Bearer at-1");
  EXPECT_EQ(creates[0].header("apikey"), FakeCloud::kPublishableKey);
  EXPECT_EQ(creates[0].target, "/functions/v1/understand-proxy?forceFunctionRegion=ap-northeast-1");
}

TEST(Understand, OnlyTheFirstOfThreeImagesIsSent) {
  Fixture f;
  GenRequest run = Fixture::prompt_only();
  for (int i = 0; i < 3; ++i) {
    const stdfs::path p = f.files.path() / ("i" + std::to_string(i) + ".png");
    // Each file gets other arguments, so sending the second or third picture would not match the
    // expected body.
    write_file(p, fx::png(fx::flat(20 + i, 20, 10 * i, 20, 30)));
    run.images.push_back(p);
  }
  // Copied out now because run is moved into describe below and must not be read after that.
  const std::string first = run.images[0];
  f.und.script("create", {reply(R"({"status":"succeeded","text":"猫"})")});
  ASSERT_TRUE(f.describe(std::move(run)));
  const auto creates = f.und.requests("create");
  ASSERT_EQ(creates.size(), 1u);
  const json::Value body = parsed(creates[0].body);
  // The PNG on disk is sent as a JPEG, so the file's own bytes can't serve as the expected value;
  // the loader's output does.
  auto jpeg = cloud_image::load_reference_images(first, false);
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(body["image"], parsed(R"({"base64":")" + base::base64::encode(*jpeg) + R"(","mime":"image/jpeg"})"));

  GenRequest missing = Fixture::prompt_only();
  missing.images = {f.files.path() / "gone.png"};
  auto refused = f.describe(std::move(missing));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().display().starts_with("cloud: 读取图片 ")) << refused.error().display();
  // Still the single create from the first half: an image that can't be read ends the call before
  // any request goes out.
  EXPECT_EQ(f.und.requests("create").size(), 1u);
}

TEST(Understand, AWaitingJobIsPolledEveryFiveSeconds) {
  Fixture f;
  f.und.script("create", {reply(R"({"status":"queued","job_id":"j1"})")});
  // Five states count as still waiting, cancel_requested among them; a request to cancel is not
  // yet the end of the job. Six gets with five waits also mean that the first get follows the
  // create without a recorded pause.
  f.und.script("get", {reply(R"({"status":"queued"})"), reply(R"({"status":"leased"})"),
                       reply(R"({"status":"running"})"), reply(R"({"status":"uploading"})"),
                       reply(R"({"status":"cancel_requested"})"), reply(R"({"status":"succeeded","text":"猫"})")});
  auto out = f.describe();
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->text, "猫");
  // The job id comes from the create's reply and is carried into the gets, whose own replies don't
  // repeat it.
  EXPECT_EQ(parsed(f.und.requests("get").at(0).body), parsed(R"({"action":"get","job_id":"j1"})"));
  expect_waits(f, {5s, 5s, 5s, 5s, 5s});
}

TEST(Understand, HowAJobEnds) {
  struct Case {
    const char* name;
    std::string create;
    std::vector<std::string> gets;
    std::string error;
    // Shows where polling stopped. Zero marks the rows that the create's reply already settles;
    // they script no get.
    std::size_t get_count;
  };
  const std::string queued = R"({"status":"queued","job_id":"j1"})";
  // An "error" in the reply replaces the fixed text for its status. A failed create that names a
  // job is not final: the job is polled and the get's answer counts. Success without usable text
  // is a failure too. In "another status", "running" keeps the poll going and the unknown "paused"
  // ends it, which makes two gets.
  const Case cases[] = {
      {"failed", queued, {R"({"status":"failed"})"}, "云理解失败", 1},
      {"failed with its error", queued, {R"({"status":"failed","error":"额度不足"})"}, "额度不足", 1},
      {"cancelled", queued, {R"({"status":"cancelled"})"}, "云任务已取消", 1},
      {"cancelled with its error", queued, {R"({"status":"cancelled","error":"用户取消"})"}, "用户取消", 1},
      {"outcome unknown", queued, {R"({"status":"outcome_unknown"})"}, "请求已提交方舟，但结果状态暂时无法确认", 1},
      {"another status", queued, {R"({"status":"running"})", R"({"status":"paused"})"}, "云理解任务异常状态: paused", 2},
      {"a failed create with a job is polled", R"({"status":"failed","job_id":"j1"})",
       {R"({"status":"failed","error":"坏图"})"}, "坏图", 1},
      {"a create without a job id", R"({"status":"queued"})", {}, "异步云理解任务缺少 job_id", 0},
      {"succeeded with blank text and an error", queued, {R"({"status":"succeeded","text":" \n","error":"空白"})"},
       "空白", 1},
      {"succeeded without text", queued, {R"({"status":"succeeded","text":null})"}, "云理解未返回文本", 1},
      {"a create that succeeded without text", R"({"status":"succeeded","text":""})", {}, "云理解未返回文本", 0},
  };
  for (const auto& c : cases) {
    // A new fixture for each row, so that scripted replies and request counts start from nothing.
    Fixture f;
    f.und.script("create", {reply(c.create)});
    std::vector<HttpResponse> gets;
    for (const auto& g : c.gets) gets.push_back(reply(g));
    if (!gets.empty()) f.und.script("get", gets);
    auto out = f.describe();
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().display(), "cloud: " + c.error) << c.name;
    EXPECT_EQ(f.und.requests("get").size(), c.get_count) << c.name;
  }
}

TEST(Understand, PollFailuresBackOffAndAGoodPollResetsTheWait) {
  Fixture f;
  f.und.script("create", {reply(R"({"status":"queued","job_id":"j1"})")});
  // Four replies count as failed polls, and none of them ends the job: three with a 5xx status,
  // whatever their body, and one with status 200 that lacks the "status" field. Each failure in a
  // row doubles the wait. After "running" the next failure starts again at 10 s rather than going
  // on to 80 s.
  f.und.script("get", {reply("{}", 500), reply("<html>", 502), reply(R"({"error":{"message":"忙"}})", 503),
                       reply(R"({"status":"running"})"), reply(R"({"nostatus":1})"),
                       reply(R"({"status":"succeeded","text":"猫"})")});
  auto out = f.describe();
  ASSERT_TRUE(out) << out.error().display();
  // 10, 20, 40 s after three failures, 5 s after "running", then 10 s again.
  expect_waits(f, {10s, 20s, 40s, 5s, 10s});
}

TEST(Understand, ASignInFailureWhilePollingEndsAtOnce) {
  Fixture f;
  f.und.script("create", {reply(R"({"status":"queued","job_id":"j1"})")});
  // The second reply would let the call succeed, so retrying this 403 like the failures above
  // would show in both the result and the count of gets.
  f.und.script("get", {reply(R"({"error":{"message":"请先登录 Lumenarch 账号"}})", 403),
                       reply(R"({"status":"succeeded","text":"猫"})")});
  auto out = f.describe();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "cloud: 请先登录 Lumenarch 账号");
  EXPECT_EQ(f.und.requests("get").size(), 1u);
}

TEST(Understand, HttpErrorsOfTheCreate) {
  struct Case {
    const char* name;
    HttpResponse create;
    std::string error;
  };
  // A string in error.message is passed on as it is. Anything else, be it a body that can't be
  // parsed or a message that is a number, gives the fixed text with the HTTP status. Unlike a
  // failed poll, a failed create ends the call.
  const Case cases[] = {
      {"error message", reply(R"({"error":{"message":"模型维护中"}})", 500), "cloud: 模型维护中"},
      {"body not JSON", reply("<html>oops</html>", 500), "cloud: 云理解失败（HTTP 500）"},
      {"message not a string", reply(R"({"error":{"message":5}})", 429), "cloud: 云理解失败（HTTP 429）"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.und.script("create", {c.create});
    auto out = f.describe();
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().display(), c.error) << c.name;
  }
  // From here the HTTP status is 200 and the body is at fault. Only the start of the message is
  // compared, so the details that the parser adds may change freely.
  Fixture f;
  f.und.script("create", {reply(R"({"status":"queued","status":"running"})")});
  auto twice = f.describe();
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().display().starts_with("cloud: 解析云理解响应失败: duplicate field `status`"))
      << twice.error().display();
  f.und.script("create", {reply(R"({"text":"猫"})")});
  auto missing = f.describe();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().display().starts_with("cloud: 解析云理解响应失败: missing field `status`"))
      << missing.error().display();
}

TEST(Understand, WithoutACloudNothingIsSent) {
  shell::Runtime rt(1, 1);
  shell::RecordingCredentialStore store;
  // A client can be created without an address or a key; the lack shows only once describe runs.
  // Nobody is signed in here either, so the missing configuration has to be reported ahead of a
  // missing session.
  auto c = cloud::client::CloudClient::create({std::nullopt, std::nullopt});
  ASSERT_TRUE(c);
  CloudUnderstander u(rt, std::make_shared<cloud::client::CloudClient>(*c),
                      std::make_shared<cloud::auth::AuthClient>(*c, store));
  // prompt_only is static, so no Fixture, and with it no fake cloud, is started for this test.
  auto out = cloud::testing::run(rt, u.describe(UnderstandOperation::Caption, Fixture::prompt_only()));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "cloud: 当前构建未配置 Lumenarch Cloud");
}

}  // namespace
}  // namespace lumenarch::codex::understand
