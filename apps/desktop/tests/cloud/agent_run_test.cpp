// The agent-run protocol, signed uploads and verified artifact downloads
// against the fake function on a loopback HTTPS server.
#include "cloud/agent_run.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>

#include "base/fs.hpp"
#include "cloud/agent_run_fixture.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/images.hpp"

namespace lumenarch::cloud::agent_run {
namespace {

namespace fx = lumenarch::testing::images;
namespace stdfs = std::filesystem;
using lumenarch::testing::FakeAgentRun;
using lumenarch::testing::HttpResponse;
using testing::AgentRunFixture;

// A parse failure is recorded but does not end the test; the caller goes on with a default value.
json::Value json_of(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// The reply as compact JSON, or the error's display text.
std::string outcome(const Result<json::Value>& r) { return r ? json::to_string(*r) : r.error().display(); }

struct Protocol : AgentRunFixture, ::testing::Test {
  std::string cancel() {
    json::Value body = json_of(R"({"action":"cancel","runId":"R1"})");
    // The last argument is the caller's own failure text. It appears with the HTTP status when the
    // reply brings no usable message.
    return outcome(cloud::testing::run(rt, call_agent_run(*client, *auth, std::move(body), "取消 Agent Run 失败")));
  }
};

// A failed reply is shown by its error.message alone if that is a string, as with the 409. A
// number there, a message at the top level or a page that is not JSON falls back to the caller's
// text and the status. A success body only has to parse, so "null" passes and an empty body does
// not.
TEST_F(Protocol, RepliesAndFailures) {
  // Taken from the parser itself, so the expected text follows the parser's wording.
  const std::string empty_parse = json::parse("").error().display();
  struct Case {
    const char* name;
    HttpResponse reply;
    std::string expected;
  } cases[] = {
      {"a success reply", FakeAgentRun::reply(R"({"status":"cancel_requested"})"), R"({"status":"cancel_requested"})"},
      {"a null body is the caller's problem", FakeAgentRun::reply("null"), "null"},
      {"an empty success body", FakeAgentRun::reply(""), "cloud: 解析 Agent 响应失败: " + empty_parse},
      {"the cloud message alone", FakeAgentRun::reply(R"({"error":{"message":"Run 已结束"}})", 409),
       "cloud: Run 已结束"},
      {"a numeric message", FakeAgentRun::reply(R"({"error":{"message":42}})", 500),
       "cloud: 取消 Agent Run 失败（HTTP 500）"},
      {"a top-level message", FakeAgentRun::reply(R"({"message":"nope"})", 500),
       "cloud: 取消 Agent Run 失败（HTTP 500）"},
      {"an HTML page", HttpResponse{.status = 502, .body = "<html><body>Bad gateway</body></html>"},
       "cloud: 取消 Agent Run 失败（HTTP 502）"},
  };
  for (const Case& c : cases) {
    agent.script("cancel", {c.reply});
    EXPECT_EQ(cancel(), c.expected) << c.name;
  }
  const auto sent = agent.requests("cancel");
  // One request per case shows that no failure is retried, the 500 and 502 replies included. It
  // also guards the sent[0] reads below.
  ASSERT_EQ(sent.size(), std::size(cases));
  EXPECT_EQ(sent[0].target, "/functions/v1/agent-run?forceFunctionRegion=ap-northeast-1");
  EXPECT_EQ(sent[0].body, R"({"action":"cancel","runId":"R1"})");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  // The access token the fixture stored in its session.
  EXPECT_EQ(sent[0].header("authorization"), "Bearer at-1");
  EXPECT_EQ(sent[0].header("apikey"), lumenarch::testing::FakeCloud::kPublishableKey);
}

TEST_F(Protocol, WithoutACloudNothingIsSent) {
  // Creating a client with no address and key succeeds; the missing configuration is reported only
  // when a call is made.
  auto bare = client::CloudClient::create({});
  ASSERT_TRUE(bare);
  auth::AuthClient nobody(*bare, store);
  auto r = cloud::testing::run(rt, call_agent_run(*bare, nobody, json_of(R"({"action":"get"})"), "读取 Agent Run 失败"));
  EXPECT_EQ(outcome(r), "cloud: Lumenarch Cloud 未配置");
  // Holds for the fixture as well: storing its session sent nothing to the fake cloud.
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(Protocol, SignedUploads) {
  agent.upload_route("/upload/ok", HttpResponse{.status = 200, .body = "stored"});
  agent.upload_route("/upload/full", HttpResponse{.status = 413});
  // Type, bytes and label stay the same in each call, so the address alone decides the outcome.
  // The label opens each error text.
  auto put = [&](const std::string& url) {
    Status s = cloud::testing::run(rt, put_signed_upload(*client, url, "image/png", "PNGDATA", "统一 Agent 输入"));
    return s ? std::string("ok") : s.error().display();
  };
  EXPECT_EQ(put(agent.https_url("/upload/ok")), "ok");
  EXPECT_EQ(put(agent.https_url("/upload/full")), "cloud: 统一 Agent 输入上传失败（HTTP 413）");
  // The same path as the upload that succeeded, now over http: the scheme alone gets it refused.
  // The next address has the right scheme but no host.
  EXPECT_EQ(put(agent.http_url("/upload/ok")), "cloud: 统一 Agent 输入上传地址不安全");
  EXPECT_EQ(put("https://"), "cloud: 统一 Agent 输入上传地址不安全");
  // The address check sees the first hop only; a redirect off https is refused by the send.
  agent.upload_route("/upload/hop", HttpResponse{.status = 307, .headers = {{"Location", agent.http_url("/upload/ok")}}});
  EXPECT_EQ(put(agent.https_url("/upload/hop")),
            "cloud: 统一 Agent 输入上传失败: a redirect to an address that is not https was refused");

  const auto sent = agent.uploads();
  // The three are ok, full and hop. The http address and the one without a host were turned down
  // before sending.
  ASSERT_EQ(sent.size(), 3u) << "the unsafe addresses are never sent";
  // The 307 pointed at the plain server, so its empty log shows the redirect was not followed.
  EXPECT_TRUE(agent.plain().requests().empty());
  EXPECT_EQ(sent[0].path(), "/upload/ok");
  EXPECT_EQ(sent[0].body, "PNGDATA");
  EXPECT_EQ(sent[0].header("x-upsert"), "true");
  EXPECT_EQ(sent[0].header("content-type"), "image/png");
  // A signed address carries its own permission, so the session token and the cloud key must not
  // travel with the upload.
  EXPECT_EQ(sent[0].header("authorization"), std::nullopt);
  EXPECT_EQ(sent[0].header("apikey"), std::nullopt);
}

TEST(SafeDownloadUrl, HttpsToAPublicHostOrTheCloudItself) {
  // The cloud's origin is itself a loopback address, which would be refused if it were not the
  // configured cloud.
  const std::optional<std::string> cloud = "https://127.0.0.1:8443";
  // The exception for the cloud takes the exact host and port: 8443 passes, while 9000, no port
  // and "localhost:8443" do not. Private, link-local and loopback addresses are refused, also when
  // written as IPv6 or as IPv4 inside IPv6. The scheme is matched without regard to letter case.
  struct Case {
    const char* url;
    bool safe;
  } cases[] = {
      {"https://files.example/a.png?sig=1", true}, {"HTTPS://files.example/a", true},
      {"http://files.example/a.png", false},       {"https://", false},
      {"ftp://files.example/a", false},            {"/relative/a.png", false},
      {"", false},
      {"https://127.0.0.1:8443/files/a", true},  // the cloud's own origin
      {"https://127.0.0.1:9000/files/a", false}, {"https://127.0.0.1/a", false},
      {"https://localhost:8443/a", false},       {"https://10.0.0.7/a", false},
      {"https://192.168.1.20/a", false},         {"https://169.254.169.254/latest", false},
      {"https://[::1]/a", false},                {"https://[::127.0.0.1]:8443/a", false},
      {"https://[::ffff:10.0.0.1]/a", false},    {"https://[fd00::1]/a", false},
      {"https://93.184.216.34/a", true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_safe_download_url(c.url, cloud), c.safe) << c.url;
  // With no cloud configured there is no exception, and the address accepted above is refused.
  EXPECT_FALSE(is_safe_download_url("https://127.0.0.1:8443/files/a", std::nullopt));
}

// ---- Downloads ----------------------------------------------------------------

struct Download : AgentRunFixture, ::testing::Test {
  // One image shared by the cases, so its size and digest agree with the bytes served unless a
  // case changes one of them.
  const std::string png = fx::png(fx::photo(24, 16, 3));

  // A run whose only artifact is `artifact`, with `extra` snapshot members.
  static records::CloudAgentRun run(const std::string& artifact, const std::string& extra = "",
                                    const std::string& skill = "lumenarch-unified-agent") {
    records::CloudAgentRun r;
    r.run_id = "R";
    r.conversation_id = "C";
    r.skill_id = skill;
    r.status = "succeeded";
    // `extra` is pasted straight after the array, so it has to begin with its own comma; `more` in
    // artifact() works the same way.
    r.snapshot = json_of(R"({"artifacts":[)" + artifact + "]" + extra + "}");
    return r;
  }
  // Declares the true size and digest of `bytes`. A case becomes a mismatch by serving other
  // bytes, or by passing its own `sha`.
  static std::string artifact(const std::string& id, const std::string& bytes, const std::string& mime = "image/png",
                              const std::string& more = "", const std::string& sha = "") {
    return R"({"id":")" + id + R"(","role":"final_result","mime":")" + mime + R"(","bytes":)" +
           std::to_string(bytes.size()) + R"(,"sha256":")" + (sha.empty() ? FakeAgentRun::sha256_hex(bytes) : sha) +
           "\"" + more + "}";
  }
  std::string fetch(const records::CloudAgentRun& r, const std::string& id) {
    // Qualified because the static run() of this struct, which builds a record, hides the function
    // that drives the coroutine.
    auto got = cloud::testing::run(rt, download_artifact(rt, r, id, paths(), *client, *auth));
    if (!got) return got.error().display();
    return "ok " + got->path + " " + got->role + " " + got->sha256;
  }
  // `id` served at /files/{id} with `answer`, its address handed out.
  void serve(const std::string& id, HttpResponse answer) {
    // Two steps are scripted: the function hands out the address for `id`, and the file server
    // answers at it.
    agent.artifact_url(id, agent.serve("/files/" + id, std::move(answer)));
  }
};

TEST_F(Download, IntegrityTable) {
  std::string changed = png;
  // Flips one bit and keeps the length, so the size check cannot notice and only the digest can.
  changed[40] ^= 1;
  // One pixel taller than the clip of 1200x800 in the manifest below. Its size and digest are
  // declared correctly, so the dimensions are what fails.
  const std::string tall = fx::png(fx::flat(1200, 801, 9, 9, 9));
  const std::string manifest =
      R"(,"renderManifest":{"outputs":[{"artifactId":"shot","role":"viewport_screenshot","clipDevicePx":{"width":1200,"height":800}}]})";
  std::string upper_digest = FakeAgentRun::sha256_hex(png);
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& ch : upper_digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The digest is compared without regard to letter case, yet the result returns it as declared,
  // in upper case.
  const std::string upper = artifact("upper", png, "image/png", "", upper_digest);
  // The cache directory is named after the conversation id "C", and each file after its artifact
  // id.
  const std::string cache = (root.path() / "agent-runs" / "C").string();

  // The size cases differ in where the lie sits. "long" sends 10 bytes more than the artifact
  // declares, while "lying" sends the right bytes under a Content-Length that is 9 too high. Both
  // end in the same integrity error.
  struct Case {
    const char* name;
    records::CloudAgentRun run;
    std::string id;
    std::optional<HttpResponse> served;  // none: no address is handed out
    std::string expected;
  } cases[] = {
      {"a verified download", run(artifact("good", png)), "good", HttpResponse{.body = png},
       "ok " + cache + "/good.png final_result " + FakeAgentRun::sha256_hex(png)},
      {"an upper-case digest", run(upper), "upper", HttpResponse{.body = png},
       "ok " + cache + "/upper.png final_result " + upper_digest},
      {"a changed byte", run(artifact("changed", png)), "changed", HttpResponse{.body = changed},
       "cloud: Agent 图片完整性校验失败"},
      {"a body running past the declared size", run(artifact("long", png)), "long",
       HttpResponse{.chunks = {png, "more bytes"}}, "cloud: Agent 图片完整性校验失败"},
      {"a Content-Length other than the declared size", run(artifact("lying", png)), "lying",
       HttpResponse{.headers = {{"Content-Length", std::to_string(png.size() + 9)}}, .chunks = {png}},
       "cloud: Agent 图片完整性校验失败"},
      {"not found", run(artifact("gone", png)), "gone", HttpResponse{.status = 404}, "cloud: 下载 Agent 图片失败（HTTP 404）"},
      {"1200x801 for 1200x800", run(artifact("shot", tall), manifest, "lumenarch-html-layout-render"), "shot",
       HttpResponse{.body = tall}, "cloud: Agent 图片实际格式不匹配"},
      {"a png declared as jpeg", run(artifact("jpg", png, "image/jpeg")), "jpg", HttpResponse{.body = png},
       "cloud: Agent 图片实际格式不匹配"},
      {"gif", run(artifact("gif", png, "image/gif")), "gif", std::nullopt, "cloud: Agent 图片产物格式无效"},
      {"an id with an underscore", run(artifact("a_1", png)), "a_1", std::nullopt, "cloud: Agent 图片产物 id 无效"},
      {"an 81-character id", run(artifact(std::string(81, 'a'), png)), std::string(81, 'a'), std::nullopt,
       "cloud: Agent 图片产物 id 无效"},
      {"a hidden artifact", run(artifact("hidden", png, "image/png", R"(,"user_visible":false)")), "hidden",
       std::nullopt, "cloud: 图片产物不存在、不可见或已被替换"},
      {"a declared size of 0", run(artifact("zero", "")), "zero", std::nullopt, "cloud: Agent 图片产物校验信息无效"},
      {"an HTML run without a manifest entry", run(artifact("bare", png), "", "lumenarch-html-layout-render"), "bare",
       std::nullopt, "cloud: HTML 截图缺少可验证的渲染清单"},
  };
  for (const Case& c : cases) {
    // Cases with no reply are refused on the declared data alone. If one did ask for an address,
    // the error would be a different one.
    if (c.served) serve(c.id, *c.served);
    EXPECT_EQ(fetch(c.run, c.id), c.expected) << c.name;
  }
  // A download that fails its check must leave nothing under the final name, where a later call
  // would look for a cached file.
  EXPECT_FALSE(stdfs::exists(cache + "/changed.png"));
  EXPECT_EQ(*base::fs::read_file(cache + "/good.png"), png);
}

TEST_F(Download, AddressesAndConversationIdsThatCannotServe) {
  // The file really exists on the plain server, so the refusal comes from the address and not from
  // a missing file.
  agent.serve("/files/plain", HttpResponse{.body = png});
  agent.artifact_url("plain", agent.http_url("/files/plain"));
  EXPECT_EQ(fetch(run(artifact("plain", png)), "plain"), "cloud: Agent 图片下载地址不安全");
  // Here the address handed out is https and passes the first check; the redirect to http is what
  // gets refused.
  agent.serve("/files/hop", HttpResponse{.status = 302, .headers = {{"Location", agent.http_url("/files/plain")}}});
  agent.artifact_url("hop", agent.https_url("/files/hop"));
  EXPECT_EQ(fetch(run(artifact("hop", png)), "hop"),
            "cloud: 下载 Agent 图片失败: a redirect to an address that is not https was refused");
  EXPECT_TRUE(agent.plain().requests().empty());
  // When the function refuses to give an address, its own message reaches the caller without the
  // HTTP status.
  agent.script_for("refused", "artifact_url", {FakeAgentRun::reply(R"({"error":{"message":"产物已过期"}})", 410)});
  EXPECT_EQ(fetch(run(artifact("refused", png)), "refused"), "cloud: 产物已过期");
  EXPECT_EQ(agent.downloads().size(), 1u) << "only the first hop of the redirect";

  // The id becomes a directory name: ".." would climb out of the cache, "a/b" would nest, and an
  // empty one would name the parent itself. The length 3 keeps the NUL inside the string, which
  // would otherwise end at "a".
  for (const std::string& conversation : {std::string(".."), std::string("a/b"), std::string("a\0b", 3), std::string()}) {
    records::CloudAgentRun r = run(artifact("conv", png));
    r.conversation_id = conversation;
    EXPECT_EQ(fetch(r, "conv"), "cloud: Agent Run 会话 id 无法用作缓存目录名");
  }
  // One each for plain, hop and refused. The four conversation ids add none, so they are checked
  // before an address is asked for.
  EXPECT_EQ(agent.requests("artifact_url").size(), 3u);
}

// A cached file counts only if it still matches the artifact; its presence alone is not enough.
// The first fetch finds half an image and replaces it, the second finds the full one and stays
// local.
TEST_F(Download, ATornCacheFileIsFetchedAgainAndAVerifiedOneReused) {
  const records::CloudAgentRun r = run(artifact("a1", png));
  serve("a1", HttpResponse{.body = png});
  const stdfs::path file = root.path() / "agent-runs" / "C" / "a1.png";
  ASSERT_TRUE(base::fs::create_dir_all(file.parent_path()));
  // Written to the exact path the download uses, cut to half its length as an interrupted write
  // would leave it.
  ASSERT_TRUE(base::fs::write_atomic(file, png.substr(0, png.size() / 2)));

  EXPECT_EQ(fetch(r, "a1"), "ok " + file.string() + " final_result " + FakeAgentRun::sha256_hex(png));
  EXPECT_EQ(*base::fs::read_file(file), png);
  EXPECT_EQ(agent.downloads().size(), 1u);

  EXPECT_EQ(fetch(r, "a1"), "ok " + file.string() + " final_result " + FakeAgentRun::sha256_hex(png));
  // Still one request and one download after two fetches, so the second was answered from the
  // cache without even asking for an address.
  EXPECT_EQ(agent.requests("artifact_url").size(), 1u);
  EXPECT_EQ(agent.downloads().size(), 1u);
}

}  // namespace
}  // namespace lumenarch::cloud::agent_run
