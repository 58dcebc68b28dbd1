// layer_text_request and layer_cloud_request against the fake cloud: what
// each refuses before sending anything, the lookup and create requests of
// text recognition, how the service's answers are mapped, and the checks on
// a layer package before and after its download.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "cloud/client.hpp"
#include "cloud/layers.hpp"
#include "commands/generation/call_support.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "shell/credential_store.hpp"
#include "support/cloud_session.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_generate.hpp"
#include "support/images.hpp"
#include "support/test_app.hpp"
#include "support/test_support.hpp"

namespace lumenarch::commands::layers {
namespace {

namespace fx = lumenarch::testing::images;
using lumenarch::testing::FakeCloud;
using lumenarch::testing::FakeGenerateProxy;
using lumenarch::testing::HttpRequest;
using lumenarch::testing::HttpResponse;
using lumenarch::testing::LoopbackServer;
using lumenarch::testing::ScopedEnv;
using lumenarch::testing::TestApp;
using lumenarch::testing::TestCa;
using namespace std::chrono_literals;

// Commands answer with a bare member such as "ok":… or "err":"…", without outer braces, so the
// expected texts here carry their key and are compared as whole strings.
const std::string kInvalid = R"("err":"分层工程数据无效或超出大小限制")";
const std::string kJobs = "/rest/v1/understand_jobs";
// A real encoded picture is needed because a new recognition job is refused when the decoded bytes
// are no image.
const std::string kJpegBase64 = base::base64::encode(fx::jpeg(fx::scene(8, 6), 90));

HttpResponse reply(std::string body, unsigned status = 200) { return FakeGenerateProxy::reply(std::move(body), status); }
// The value is spliced in as JSON text. Since answers are compared as strings, it has to be
// written as the command writes it: no spaces, keys in byte order.
std::string ok(const std::string& value) { return R"("ok":)" + value; }
// The text goes in unescaped, so it must hold no quote or backslash.
std::string err(const std::string& text) { return R"("err":")" + text + "\""; }
// The compact form of a JSON text, keys in byte order.
std::string compact(const std::string& text) { return json::to_string(*json::parse(text)); }

// Members are built in the order they are declared, and that order matters: the certificate
// authority comes before the environment variable and the fake cloud that use it, and the cloud
// before the generate proxy that sits on it. Destruction runs the other way, so the app goes first
// while the servers still exist.
class LayerCloud : public ::testing::Test {
 protected:
  // A failed sign-in is fatal here, and a fatal failure in SetUp keeps the test body from running
  // against an app without a session.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(lumenarch::testing::sign_in(app, {fake.base_url(), FakeCloud::kPublishableKey}, store));
  }
  // The request is raw JSON, not a quoted string, which lets cases pass an array, a bare string or
  // null where an object is expected.
  std::string call(const std::string& cmd, const std::string& request) {
    return commands::testing::call(app, cmd, R"({"request":)" + request + "}");
  }
  std::string text(const std::string& request) { return call("layer_text_request", request); }
  // The limit is how long the call may take; the 256 MiB packages at the end of the file need more
  // than the default.
  std::string split(const std::string& request, std::chrono::milliseconds limit = 20s) {
    return commands::testing::call(app, "layer_cloud_request", R"({"request":)" + request + "}", limit);
  }
  // Job lookups and package downloads both reach this server as GET, so a count of zero rules out
  // both at once.
  std::size_t gets() {
    std::size_t n = 0;
    for (const HttpRequest& r : fake.requests()) n += r.method == "GET" ? 1 : 0;
    return n;
  }
  std::string create_request(const std::string& image) {
    return R"({"action":"create","idempotency_key":"k1","image":)" + image + "}";
  }
  // The additional member plays no part in the checks. It is there so that the create test can
  // show the image object being passed on whole.
  std::string jpeg_image() { return R"({"mime":"image/jpeg","base64":")" + kJpegBase64 + R"(","extra":1})"; }

  TestCa ca;
  ScopedEnv trust{"LUMENARCH_TEST_CA_FILE", ca.ca_file().c_str()};
  FakeCloud fake{ca};
  FakeGenerateProxy gen{fake};
  shell::RecordingCredentialStore store;
  TestApp app;
};

// ---- Text recognition -----------------------------------------------------

TEST_F(LayerCloud, TextRequestsRefusedBeforeAnyRequest) {
  // Each case breaks either the key or the action. The array has neither and still gets the
  // message about the key, so a missing key is reported ahead of an unknown action.
  struct Case {
    std::string name;
    std::string request;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no key", R"({"action":"get_by_key"})", "文字识别缺少原任务标识"},
      {"an empty key", R"({"action":"get_by_key","idempotency_key":""})", "文字识别缺少原任务标识"},
      {"a key of 201 bytes", R"({"action":"create","idempotency_key":")" + std::string(201, 'k') + "\"}",
       "文字识别缺少原任务标识"},
      {"a key that is not text", R"({"action":"get_by_key","idempotency_key":7})", "文字识别缺少原任务标识"},
      {"not an object", R"(["get_by_key"])", "文字识别缺少原任务标识"},
      {"a misspelt action", R"({"action":"get_by_keys","idempotency_key":"k"})", "未知文字识别操作"},
      {"another action of the service", R"({"action":"get","idempotency_key":"k"})", "未知文字识别操作"},
      {"no action", R"({"idempotency_key":"k"})", "未知文字识别操作"},
  };
  for (const Case& c : cases) EXPECT_EQ(text(c.request), err(c.error)) << c.name;
  // 200 bytes is still a key.
  fake.script("GET", kJobs, {reply("[]")});
  // This is the accepted side of the length limit: 200 bytes pass and the 201 of the case above do
  // not.
  EXPECT_EQ(text(R"({"action":"get_by_key","idempotency_key":")" + std::string(200, 'k') + "\"}"),
            ok(R"({"status":"not_found"})"));
  // The count spans the whole test. The single request is the lookup just made, so the refused
  // cases sent nothing.
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(LayerCloud, WithoutABaseAddressEveryValidRequestIsRefused) {
  // A second app signs in with no base address, while the fixture's own app keeps its working one.
  TestApp bare;
  ASSERT_NO_FATAL_FAILURE(lumenarch::testing::sign_in(bare, {std::nullopt, FakeCloud::kPublishableKey}, store));
  const std::string no_cloud = err("cloud: 当前构建未配置 Lumenarch Cloud");
  // The fixture's helpers are tied to its own app, so calls to the bare one need a separate
  // helper.
  auto on_bare = [&](const std::string& cmd, const std::string& request) {
    return commands::testing::call(bare, cmd, R"({"request":)" + request + "}");
  };
  // All four requests are well formed, so the missing address is the only ground for refusal.
  EXPECT_EQ(on_bare("layer_text_request", R"({"action":"get_by_key","idempotency_key":"k"})"), no_cloud);
  EXPECT_EQ(on_bare("layer_text_request", create_request(jpeg_image())), no_cloud);
  EXPECT_EQ(on_bare("layer_cloud_request", R"({"action":"get_by_key"})"), no_cloud);
  EXPECT_EQ(on_bare("layer_cloud_request", R"({"service":"image_layer_decompose"})"), no_cloud);
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(LayerCloud, TheLookupQueryAndAnUnknownKey) {
  // An empty array is a successful lookup that matched no row, and it is mapped to not_found, not
  // to an error.
  fake.script("GET", kJobs, {reply("[]")});
  EXPECT_EQ(text(R"({"action":"get_by_key","idempotency_key":"k 1/é,"})"), ok(R"({"status":"not_found"})"));
  const auto asked = fake.requests_to(kJobs);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].method, "GET");
  // The key is form-encoded as UTF-8: the space becomes +, the slash %2F, é its two bytes %C3%A9
  // and the comma %2C. Without this, a key holding & or a comma could change the query itself.
  EXPECT_EQ(asked[0].target, kJobs +
                                 "?select=status%2Cresult_text%2Cerror_code%2Csafe_message"
                                 "&idempotency_key=eq.k+1%2F%C3%A9%2C&limit=1");
  EXPECT_EQ(asked[0].header("authorization"), "Bearer at-1");
  EXPECT_EQ(asked[0].header("apikey"), FakeCloud::kPublishableKey);
  // A lookup that finds nothing must not start a job; only the create action may reach this
  // function.
  EXPECT_TRUE(fake.requests_to(FakeCloud::function_path("understand-proxy")).empty());
}

TEST_F(LayerCloud, AStoredJobAnswersCreateWithoutACreateRequest) {
  // Two rows come back and the first one wins. Its result_text is answered as text, and the null
  // code and the absent safe_message both become null inside the error object.
  fake.script("GET", kJobs,
              {reply(R"([{"status":"succeeded","result_text":"你好\n世界","error_code":null},{"status":"x"}])")});
  // The image is not even looked at.
  EXPECT_EQ(text(create_request(R"({"mime":"image/png"})")),
            ok(R"({"error":{"code":null,"message":null},"status":"succeeded","text":"你好\n世界"})"));
  EXPECT_TRUE(fake.requests_to(FakeCloud::function_path("understand-proxy")).empty());
}

TEST_F(LayerCloud, LookupFailures) {
  struct Case {
    std::string name;
    HttpResponse answer;
    std::string error;
  };
  // The body of the 500 is an empty array, which with status 200 would mean not_found. The status
  // therefore has to be judged before the body, or a failing service would look like a job that
  // never existed.
  const std::vector<Case> cases = {
      {"a server error", reply("[]", 500), "cloud: 查询原文字识别任务失败，请稍后重试"},
      {"an object", reply(R"({"status":"done"})"), "cloud: 文字识别查询响应无效"},
      {"not JSON", reply("<html>"), "cloud: 文字识别查询响应无效"},
  };
  for (const Case& c : cases) {
    // The answer is scripted anew on each turn, so each case is judged on its own response.
    fake.script("GET", kJobs, {c.answer});
    EXPECT_EQ(text(R"({"action":"get_by_key","idempotency_key":"k"})"), err(c.error)) << c.name;
  }
}

TEST_F(LayerCloud, TheCreateRequestCarriesTheImageAndTheInstruction) {
  // A create request first asks for an existing job under its key. Only this empty answer lets it
  // go on to the function.
  fake.script("GET", kJobs, {reply("[]")});
  fake.script_function("understand-proxy", {reply(R"({"status":"queued","job_id":"j1"})")});
  // The service wrote status first; the answer has job_id first, because it is written again with
  // sorted keys.
  EXPECT_EQ(text(create_request(jpeg_image())), ok(R"({"job_id":"j1","status":"queued"})"));

  const auto sent = fake.requests_to(FakeCloud::function_path("understand-proxy"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, FakeCloud::function_path("understand-proxy") + "?forceFunctionRegion=ap-northeast-1");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer at-1");
  const std::string instruction(cloud::layers::kTextInstruction);
  // size() counts bytes, not characters, and a Chinese character takes three bytes in UTF-8. Any
  // edit to the wording is likely to change this number.
  EXPECT_EQ(instruction.size(), 403u);
  EXPECT_TRUE(instruction.starts_with("只识别图中实际可见文字")) << instruction;
  EXPECT_TRUE(instruction.ends_with("不猜测原字体。")) << instruction;
  // Both sides are brought to compact form, so spacing and key order do not matter but each member
  // and value does. The command adds the operation and the instruction, and the image arrives with
  // its extra member intact.
  EXPECT_EQ(compact(sent[0].body), compact(R"({"action":"create","idempotency_key":"k1","operation":"caption",)"
                                           R"("image":)" + jpeg_image() + R"(,"instruction":)" +
                                           json::to_string(json::Value(instruction)) + "}"));
}

TEST_F(LayerCloud, TheImageOfANewJobIsCheckedAfterTheLookup) {
  // One scripted empty answer serves the lookups of all the cases below.
  fake.script("GET", kJobs, {reply("[]")});
  struct Case {
    std::string name;
    std::string image;
    std::string error;
  };
  // Base64 turns 3 bytes into 4 characters, so 1,398,100 characters hold 1,048,575 bytes, one
  // short of 1 MiB. The oversized case is one character longer than that. A null image gets the
  // size message, not the format one.
  const std::vector<Case> cases = {
      {"a PNG type", R"({"mime":"image/png","base64":")" + kJpegBase64 + "\"}", "文字识别图片格式无效"},
      {"1,398,101 characters", R"({"mime":"image/jpeg","base64":")" + std::string(1'398'101, 'A') + "\"}",
       "文字识别图片超过 1 MB"},
      {"no image", "null", "文字识别图片超过 1 MB"},
      {"bytes that are no picture",
       R"({"mime":"image/jpeg","base64":")" + base::base64::encode("not a picture") + "\"}",
       "分层工程数据无效或超出大小限制"},
  };
  for (const Case& c : cases) EXPECT_EQ(text(create_request(c.image)), err(c.error)) << c.name;
  // One lookup for each case proves the order: even an image that is bound to be refused is looked
  // at only after the key was searched for.
  EXPECT_EQ(fake.requests_to(kJobs).size(), cases.size());
  EXPECT_TRUE(fake.requests_to(FakeCloud::function_path("understand-proxy")).empty());
}

TEST_F(LayerCloud, HowTheAnswersToACreateAreMapped) {
  fake.script("GET", kJobs, {reply("[]")});
  struct Case {
    std::string name;
    HttpResponse answer;
    std::string result;
  };
  // With 402, 413 and 422 the service has definitely turned the job down, so the answer is a
  // normal result whose status is set to rejected: "failed" is overwritten, a missing status is
  // added, and null becomes an object. After 404 or 500 the job may still exist, so an error asks
  // the user to fetch the original one. An unreadable body is an error even with 402.
  const std::vector<Case> cases = {
      {"402 refused", reply(R"({"status":"failed","error":{"code":"credits"}})", 402),
       ok(R"({"error":{"code":"credits"},"status":"rejected"})")},
      {"422 without a status", reply(R"({"reason":"size"})", 422), ok(R"({"reason":"size","status":"rejected"})")},
      {"413 with null", reply("null", 413), ok(R"({"status":"rejected"})")},
      {"500", reply(R"({"status":"failed"})", 500), err("cloud: 文字识别暂时无法确认，请继续取回原任务")},
      {"404", reply(R"({"status":"failed"})", 404), err("cloud: 文字识别暂时无法确认，请继续取回原任务")},
      {"a body that is not JSON", reply("<html>", 402), err("cloud: 文字识别响应无效，请继续取回原任务")},
  };
  for (const Case& c : cases) {
    fake.script_function("understand-proxy", {c.answer});
    EXPECT_EQ(text(create_request(jpeg_image())), c.result) << c.name;
  }
}

// ---- Layer splitting ------------------------------------------------------

TEST_F(LayerCloud, OnlyTheEditorsRequestKindsAreForwarded) {
  // These four scripts cover the forwarded cases of the table, including those that carry no
  // action of their own.
  for (const char* action : {"create", "get_by_key", "cancel", "layer_quote"})
    gen.script(action, {reply(R"({"status":"running"})")});
  struct Case {
    std::string name;
    std::string request;
    bool forwarded;
  };
  // There are two ways in: one of three known actions, whatever the service, or one of two layer
  // services without a text action. The number 5 counts as no action, while an explicit "create"
  // is refused even with a permitted service.
  const std::vector<Case> cases = {
      {"get_by_key", R"({"action":"get_by_key","idempotency_key":"k"})", true},
      {"cancel without a service", R"({"action":"cancel","idempotency_key":"k"})", true},
      {"layer_quote", R"({"action":"layer_quote","service":"other"})", true},
      {"a decomposition", R"({"service":"image_layer_decompose","image":"x"})", true},
      {"a layer edit with an action that is not text", R"({"action":5,"service":"image_layer_edit"})", true},
      {"another action", R"({"action":"get","service":"image_layer_edit"})", false},
      {"an action for a new job", R"({"action":"create","service":"image_layer_edit"})", false},
      {"another service", R"({"service":"image_generate"})", false},
      {"no service", R"({"image":"x"})", false},
      {"not an object", R"("get_by_key")", false},
  };
  // The number of requests the proxy should have seen so far. A refused case leaves it unchanged,
  // so a request that slipped through is caught at the case that sent it.
  std::size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split(c.request), c.forwarded ? ok(R"({"status":"running"})") : kInvalid);
    if (c.forwarded) ++sent;
    const auto all = gen.all();
    // This has to be fatal, because back() on an empty list below would be undefined.
    ASSERT_EQ(all.size(), sent);
    // The request arrives with its members unchanged, even the action 5; only spacing and key
    // order are normalized.
    if (c.forwarded) { EXPECT_EQ(all.back().body, compact(c.request)); }
  }
  EXPECT_EQ(gen.all().front().header("authorization"), "Bearer at-1");
}

TEST_F(LayerCloud, HowTheServicesAnswersAreMapped) {
  const std::string job = R"({"service":"image_layer_decompose"})";
  const std::string fetch = R"({"action":"get_by_key","idempotency_key":"k"})";
  const std::string short_credits = R"({"status":"failed","error":{"message":"积分不足"}})";
  struct Case {
    std::string name;
    std::string request;
    HttpResponse answer;
    std::string result;
  };
  // The same status means different things to the two requests. A 402 on a new job is a final
  // refusal and becomes rejected, but on get_by_key it says nothing about the job and stays an
  // error. A 404 on get_by_key means not_found, but on a new job it is an error. Errors show the
  // service's own message when error is an object that has one; a plain string such as "credits"
  // falls back to the general text.
  const std::vector<Case> cases = {
      {"402 for a new job", job, reply(short_credits, 402),
       ok(R"({"error":{"message":"积分不足"},"status":"rejected"})")},
      {"400 with null for a new job", job, reply("null", 400), ok(R"({"status":"rejected"})")},
      {"402 for get_by_key", fetch, reply(short_credits, 402), err("cloud: 积分不足")},
      {"402 for get_by_key without a message", fetch, reply(R"({"error":"credits"})", 402),
       err("cloud: 分层服务暂不可用，请检查登录、积分与服务配置")},
      {"404 for get_by_key", fetch, reply(R"({"error":{"message":"无此任务"}})", 404), ok(R"({"status":"not_found"})")},
      {"404 for a new job", job, reply(R"({"error":{"message":"无此任务"}})", 404), err("cloud: 无此任务")},
      {"500 for a new job", job, reply("[]", 500), err("cloud: 分层服务暂不可用，请检查登录、积分与服务配置")},
      {"running", job, reply(R"({"status":"running","job_id":"j"})"), ok(R"({"job_id":"j","status":"running"})")},
      {"a body that is not JSON", job, reply("<html>"), err("cloud: 云端分层响应无效")},
  };
  for (const Case& c : cases) {
    // Scripts are filed by action, and a new job names none, so the fake is asked which script its
    // request belongs to.
    gen.script(FakeGenerateProxy::action_of(c.request), {c.answer});
    EXPECT_EQ(split(c.request), c.result) << c.name;
  }
  // No layer request looks up a stored job first, and no answer here, "running" included, leads to
  // a download.
  EXPECT_EQ(gets(), 0u);
}

// Adds the second stage of a layer request: once a job has succeeded, the package its artifact
// points to is downloaded, checked and put into the answer.
class LayerPackage : public LayerCloud {
 protected:
  const std::string request = R"({"action":"get_by_key","idempotency_key":"k"})";
  // The job succeeded with this artifact (the JSON text of the object).
  std::string fetch(const std::string& artifact, std::chrono::milliseconds limit = 20s) {
    gen.script("get_by_key", {reply(R"({"status":"succeeded","job_id":"j","artifact":)" + artifact + "}")});
    return split(request, limit);
  }
  // The size is taken as text and written without quotes, so a case can spell it as 0 or 2.0
  // exactly.
  static std::string artifact(const std::string& url, const std::string& bytes, const std::string& sha,
                              const std::string& mime = "application/json") {
    return R"({"url":")" + url + R"(","bytes":)" + bytes + R"(,"mime":")" + mime + R"(","sha256":")" + sha + "\"}";
  }
  // The service's answer is kept and the parsed package joins it as layer_result. Compacting also
  // removes white space inside the package, as the command does.
  static std::string answer_with(const std::string& artifact, const std::string& result) {
    return ok(compact(R"({"artifact":)" + artifact + R"(,"job_id":"j","layer_result":)" + result +
                      R"(,"status":"succeeded"})"));
  }
};

TEST_F(LayerPackage, ASucceededJobAnswersItsPackage) {
  const std::string package = R"({"layers":[{"id":"a","name":"文字"}]})";
  const std::string art = gen.artifact("/files/p.json", package, "application/json");
  EXPECT_EQ(fetch(art), answer_with(art, package));
  const auto got = fake.requests_to("/files/p.json");
  ASSERT_EQ(got.size(), 1u);
  // The session token and the key belong to the service calls; the file request must carry
  // neither.
  EXPECT_FALSE(got[0].header("authorization"));
  EXPECT_FALSE(got[0].header("apikey"));
}

TEST_F(LayerPackage, ArtifactsRefusedWithoutADownload) {
  LoopbackServer elsewhere(ca);  // the same scheme and host on another port
  const std::string package = "{}";
  const std::string sha = FakeGenerateProxy::sha256_hex(package);
  std::string other_host = gen.https_url("/files/p.json");
  // Both names are 9 characters long and normally lead to the same machine, but the address is
  // compared as written, so the other spelling is another host.
  other_host.replace(other_host.find("127.0.0.1"), 9, "localhost");
  struct Case {
    std::string name;
    std::string artifact;
  };
  // Size 2 and the digest are right for the package {}, so each of these fails before its content
  // matters. 268435457 is one above the cap of 268435456, and 2.0 is refused although it equals 2.
  // The case without a size lacks a digest too, but a missing digest alone is only refused after
  // the download, as the next test shows.
  const std::vector<Case> cases = {
      {"another host", artifact(other_host, "2", sha)},
      {"another scheme", artifact(gen.http_url("/files/p.json"), "2", sha)},
      {"another port", artifact(elsewhere.url("/files/p.json"), "2", sha)},
      {"a relative address", artifact("/files/p.json", "2", sha)},
      {"no size", R"({"url":")" + gen.https_url("/files/p.json") + R"(","mime":"application/json"})"},
      {"a size of 0", artifact(gen.https_url("/files/p.json"), "0", sha)},
      {"a size above the cap", artifact(gen.https_url("/files/p.json"), "268435457", sha)},
      {"a size written as a fraction", artifact(gen.https_url("/files/p.json"), "2.0", sha)},
      {"another type", artifact(gen.https_url("/files/p.json"), "2", sha, "application/zip")},
      {"no artifact", "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(fetch(c.artifact), kInvalid) << c.name;
  EXPECT_EQ(gets(), 0u);
  // The http server and the one on the other port are checked as well, since a wrong download
  // would have gone there and not to the main server.
  EXPECT_TRUE(gen.plain().requests().empty());
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(LayerPackage, PackagesThatFailTheirChecks) {
  const std::string package = R"({"layers":[]})";
  std::string upper = FakeGenerateProxy::sha256_hex(package);
  // The digest keeps its value and changes only its letter case; the comparison is expected to be
  // exact.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  fake.server().route("GET", "/files/gone", HttpResponse{.status = 404, .body = "{}"});
  fake.server().route("GET", "/files/moved",
                      HttpResponse{.status = 302, .headers = {{"Location", gen.http_url("/files/p.json")}}});
  // The redirect target holds the right package, so following the redirect would pass the size and
  // digest checks. Only refusing to follow it gives the failure expected below.
  gen.plain().route("GET", "/files/p.json", HttpResponse{.status = 200, .body = package});
  const std::string integrity = err("cloud: 图层包完整性校验失败，可重试下载");
  const std::string failed = err("cloud: 图层包下载失败，可继续取回原任务");
  const std::string sha = FakeGenerateProxy::sha256_hex(package);
  const std::string size = std::to_string(package.size());
  struct Case {
    std::string name;
    std::string artifact;
    std::string result;
  };
  // The package is 13 bytes long, so the first two cases announce 14 and 12. The case without a
  // digest downloads /files/c, which the row before it set up; rows of an initializer list are
  // evaluated in order, so that row must stay ahead.
  const std::vector<Case> cases = {
      {"one byte more announced", gen.artifact("/files/a", package, "application/json", "", package.size() + 1),
       integrity},
      {"one byte fewer announced", gen.artifact("/files/b", package, "application/json", "", package.size() - 1),
       integrity},
      {"an upper-case digest", gen.artifact("/files/c", package, "application/json", upper), integrity},
      {"no digest", R"({"url":")" + gen.https_url("/files/c") + R"(","bytes":)" + size +
                        R"(,"mime":"application/json"})", integrity},
      {"a package that is not JSON", gen.artifact("/files/d", "{layers", "application/json"), ""},
      {"a missing package", artifact(gen.https_url("/files/gone"), size, sha), failed},
      {"a redirect to http", artifact(gen.https_url("/files/moved"), size, sha), failed},
  };
  for (const Case& c : cases) {
    const std::string got = fetch(c.artifact);
    // An empty result marks the one case whose size and digest are right but whose text does not
    // parse. Only the start of the message is compared, as the rest is the parser's own wording.
    if (c.result.empty()) {
      EXPECT_TRUE(got.starts_with(R"("err":"json: )")) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.result) << c.name;
    }
  }
  EXPECT_TRUE(gen.plain().requests().empty());
}

TEST_F(LayerPackage, TheSizeCapHoldsWhileReading) {
  // 256 MiB, the largest size an artifact may announce; one byte more is refused without a
  // download in the test above.
  constexpr std::size_t kCap = 268'435'456;
  {
    // Exactly the cap: JSON white space around an empty object.
    std::string package = "{" + std::string(kCap - 2, ' ') + "}";
    const std::string art = gen.artifact("/files/full", package, "application/json");
    // Swapping with an empty string gives the 256 MiB back at once, whereas clear() may keep the
    // memory.
    std::string().swap(package);
    EXPECT_EQ(fetch(art, 120s), answer_with(art, "{}"));
    // Puts an empty answer in place of the large one before the second half builds another body of
    // that size.
    fake.server().route("GET", "/files/full", HttpResponse{});
  }
  // One byte past the cap, then a piece that would come ten minutes later: an
  // answer in time shows the reading stopped at the crossing piece.
  fake.server().route("GET", "/files/long",
                      HttpResponse{.status = 200,
                                   .chunks = {std::string(kCap + 1, ' '), "{}"},
                                   .chunk_delay = 600s});
  // The announced size is exactly the cap and so passes the check before the download. The refusal
  // is the invalid-data message and not the integrity one, so it comes from the amount read, not
  // from the size or digest comparison.
  EXPECT_EQ(fetch(artifact(gen.https_url("/files/long"), std::to_string(kCap), std::string(64, '0')), 120s), kInvalid);
}

}  // namespace
}  // namespace lumenarch::commands::layers
