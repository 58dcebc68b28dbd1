// The cloud provider against the fake generate-proxy: replies, the poll and
// its waits, downloads and their checks, image and video jobs.
#include "codex/lumenarch_cloud.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/ids.hpp"
#include "base/time.hpp"
#include "cloud/auth.hpp"
#include "cloud/run_task.hpp"
#include "codex/cloud_image.hpp"
#include "json/parse.hpp"
#include "shell/async.hpp"
#include "shell/credential_store.hpp"
#include "shell/runtime.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_generate.hpp"
#include "support/images.hpp"
#include "support/test_support.hpp"

namespace lumenarch::codex::lumenarch_cloud {
namespace {

namespace fx = lumenarch::testing::images;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using cloud::auth::AuthClient;
using lumenarch::testing::FakeCloud;
using lumenarch::testing::FakeGenerateProxy;
using lumenarch::testing::HttpResponse;
using lumenarch::testing::ScopedEnv;
using lumenarch::testing::TempDir;
using lumenarch::testing::TestCa;
using lumenarch::testing::write_file;
using provider::GenChunk;

HttpResponse reply(const std::string& body, unsigned status = 200) { return FakeGenerateProxy::reply(body, status); }

// Text that does not parse fails the test without stopping it. The caller then gets a null value,
// so a comparison with real content fails as well.
json::Value parsed(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

std::string png_bytes(std::uint8_t shade = 90) { return fx::png(fx::flat(4, 4, shade, 20, 30)); }

// A signed-in session on the fake cloud, results in a temporary folder of
// the test's own.
struct Fixture {
  // The order of these members matters, because each one takes what an earlier one made. trust
  // needs the CA file, tmpdir needs tmp, fake needs ca, and gen needs fake. They are destroyed in
  // reverse, so both environment settings outlast the servers, the runtime and the client.
  TestCa ca;
  ScopedEnv trust{"LUMENARCH_TEST_CA_FILE", ca.ca_file().c_str()};
  TempDir tmp;
  // Downloads make their result folders under TMPDIR. Pointing it at tmp lets result_dirs() count
  // exactly the folders this test left behind.
  ScopedEnv tmpdir{"TMPDIR", tmp.path().c_str()};
  // Reference files live apart from tmp, so writing them does not mix with the result folders.
  TempDir files;
  FakeCloud fake{ca};
  FakeGenerateProxy gen{fake};
  shell::Runtime rt{3, 1};
  shell::RecordingCredentialStore store;
  std::optional<cloud::client::CloudClient> client;
  std::shared_ptr<AuthClient> auth;
  std::string url;

  Fixture() {
    // The list of recorded waits outlives a single fixture. Without clearing it, a test that
    // compares generation_pauses() with a complete list would also see the waits of earlier tests.
    shell::async::testing::forget_generation_pauses();
    auto c = cloud::client::CloudClient::create({fake.base_url(), FakeCloud::kPublishableKey});
    EXPECT_TRUE(c);
    client = *c;
    auth = std::make_shared<AuthClient>(*c, store);
    records::TokenResponse r;
    r.access_token = "at-1";
    r.refresh_token = "rt-1";
    // The expiry lies an hour ahead, so the stored session stays valid for the length of a test
    // and requests carry the token at-1.
    r.expires_at = base::time::now_unix_seconds() + 3600;
    EXPECT_TRUE(cloud::auth::store_session(*auth, r));
    url = *cloud::client::function_url(*client, kFunction);
  }

  // Builds a generator on the fixture's client, session and runtime. Unless a test passes its own
  // check, each video request is accepted by ok_check().
  CloudGenerator generator(const std::string& service = "image_hd", VideoCheck check = ok_check()) {
    return CloudGenerator("lumenarch-cloud", service, *client, auth, rt, std::move(check));
  }
  static VideoCheck ok_check() {
    return [](const GenRequest&, const records::VideoOptions&) -> Status { return {}; };
  }
  // Runs the polling coroutine to its end and returns its result, without a listener for failed
  // polls. Tests script the replies first, since the call does not return until the job has ended.
  Result<Download> poll(const std::string& job = "t1") {
    return cloud::testing::run(rt, poll_generation_job(*client, *auth, url, job));
  }
  Result<Download> download(const std::string& artifact_json, const std::string& stem = "t1") {
    auto a = json::from_text<records::CloudArtifact>(artifact_json);
    EXPECT_TRUE(a) << artifact_json;
    return cloud::testing::run(rt, download_artifact(*client, *a, stem));
  }
  // The bodies of one action's requests, counted from the start of the fixture and not from the
  // last run. A test with several runs must therefore index past the earlier ones.
  std::vector<json::Value> bodies(const std::string& action) const {
    std::vector<json::Value> out;
    for (auto& r : gen.requests(action)) out.push_back(parsed(r.body));
    return out;
  }
  // Other entries in tmp are skipped by the prefix, so the count covers just the folders made for
  // results.
  std::vector<stdfs::path> result_dirs() const {
    std::vector<stdfs::path> out;
    for (auto& e : stdfs::directory_iterator(tmp.path()))
      if (e.path().filename().string().starts_with(kResultDirPrefix)) out.push_back(e.path());
    return out;
  }
};

struct Run {
  Result<provider::ImageRunOutput> out;
  std::vector<GenChunk> chunks;
};

// Runs one image job to its end and returns both its result and the chunks it sent. The result may
// be an error, and the chunks are collected in that case too.
Run image_run(Fixture& f, GenRequest req, std::optional<std::string> resume = std::nullopt,
              const std::string& service = "image_hd") {
  // Nothing reads the channel while the job runs, so its 64 places must hold whatever the job
  // sends. Tests that use this helper send a handful of chunks.
  auto [tx, rx] = shell::async::make_channel<GenChunk>(64);
  CloudGenerator g = f.generator(service);
  auto out = cloud::testing::run(f.rt, g.generate_image(std::move(req), std::move(tx), std::move(resume)));
  Run run{std::move(out), {}};
  // Reading starts after the job has ended and goes on until recv() yields nothing. It has no
  // captures and takes its targets as parameters, because a coroutine lambda's captures would live
  // only as long as the lambda object itself.
  auto drain = [](shell::async::Receiver<GenChunk>& r, std::vector<GenChunk>& into) -> boost::asio::awaitable<int> {
    while (auto c = co_await r.recv()) into.push_back(std::move(*c));
    co_return 0;
  };
  cloud::testing::run(f.rt, drain(rx, run.chunks));
  return run;
}

// With the default turn, these ids give the idempotency key job1-turn1 that several tests look
// for. Without a count, one image is made.
GenRequest image_request(std::optional<std::uint32_t> count = std::nullopt) {
  GenRequest r;
  r.prompt = "一只猫";
  r.request_id = "job1";
  r.turn_key = "turn1";
  r.count = count;
  return r;
}

TEST(GenerateResponse, ReadsAndRefuses) {
  // A status is enough for a valid reply; each other field then reads as empty or absent.
  auto running = GenerateResponse::from_slice(R"({"status":"running"})");
  ASSERT_TRUE(running);
  EXPECT_EQ(running->status, "running");
  EXPECT_TRUE(running->images.empty());
  EXPECT_FALSE(running->remote_task_id);
  EXPECT_FALSE(running->artifact);
  EXPECT_FALSE(running->error);
  EXPECT_TRUE(running->reference_uploads.empty());

  // A null task id or artifact reads the same as a missing one, and a field the reader does not
  // know, here "other", is passed over.
  auto full = GenerateResponse::from_slice(
      R"({"status":"failed","images":[{"mime":"image/png","base64":"AA=="}],"remote_task_id":null,"artifact":null,)"
      R"("error":{"message":"坏了"},"reference_uploads":[{"index":0,"upload_url":"https://u"}],"other":1})");
  ASSERT_TRUE(full) << full.error().display();
  EXPECT_EQ(full->images.at(0).mime, "image/png");
  EXPECT_FALSE(full->remote_task_id);
  EXPECT_EQ(full->error->message, "坏了");
  EXPECT_EQ(full->reference_uploads.at(0).upload_url, "https://u");

  // Refused in turn: a missing status, a status given twice, null where a list belongs, a status
  // that is a number, and text that is no JSON. Null is accepted for the optional single fields
  // but not for the lists.
  for (const char* bad : {R"({"images":[]})", R"({"status":"running","status":"queued"})",
                          R"({"status":"running","images":null})", R"({"status":"running","reference_uploads":null})",
                          R"({"status":5})", "not json"})
    EXPECT_FALSE(GenerateResponse::from_slice(bad)) << bad;
  EXPECT_TRUE(GenerateResponse::from_value(parsed(R"({"status":"queued","remote_task_id":"x"})")));
}

TEST(LumenarchCloud, KeysWaitsAndFailureTexts) {
  // The wait doubles from 10 s and stops at 40 s: retry 1 gives 10, retry 2 gives 20, and retry 3
  // and later give 40. The largest count is included because doubling that often would overflow
  // without the cap.
  const std::pair<std::uint32_t, std::chrono::milliseconds> waits[] = {
      {1, 10s}, {2, 20s}, {3, 40s}, {4, 40s}, {5, 40s}, {UINT32_MAX, 40s}};
  for (auto [retry, want] : waits) EXPECT_EQ(retry_delay(retry), want) << retry;

  // A fresh job's key depends on nothing but its job and turn, so sending the same turn again
  // repeats the same key. Without a turn the job id stands alone.
  EXPECT_EQ(image_key_base("job1", std::string("turn1"), false), "job1-turn1");
  EXPECT_EQ(image_key_base("job1", std::nullopt, false), "job1");
  // A resumed job gets a new ULID in place of the turn, so its key differs from that of the first
  // attempt. Dropping the five characters of "job1-" leaves the ULID.
  const std::string resumed = image_key_base("job1", std::string("turn1"), true);
  EXPECT_TRUE(resumed.starts_with("job1-"));
  EXPECT_TRUE(base::ids::is_ulid(resumed.substr(5))) << resumed;
  // Two resumes of the same turn must not share a key either.
  EXPECT_NE(resumed, image_key_base("job1", std::string("turn1"), true));
  // The first image uses the base as it is and later ones add their number, so image 3 of base b
  // has the key b-n3.
  EXPECT_EQ(image_key("b", 1), "b");
  EXPECT_EQ(image_key("b", 3), "b-n3");

  struct Case {
    const char* reply;
    const char* text;
  };
  // The cloud's own message wins over the status, as the two cancelled cases show. Without a
  // message, cancelled and outcome_unknown have words of their own, and failed and
  // artifact_expired share the general text.
  const Case cases[] = {
      {R"({"status":"failed","error":{"message":"余额不足"}})", "余额不足"},
      {R"({"status":"failed"})", "云生成失败"},
      {R"({"status":"cancelled"})", "云任务已取消"},
      {R"({"status":"outcome_unknown"})", "请求已提交方舟，但结果状态暂时无法确认"},
      {R"({"status":"artifact_expired"})", "云生成失败"},
      {R"({"status":"cancelled","error":{"message":"用户取消"}})", "用户取消"},
  };
  for (const auto& c : cases) EXPECT_EQ(job_failure_message(*GenerateResponse::from_slice(c.reply)), c.text) << c.reply;

  // A video's key is the request id unchanged. A missing id is an error and no key is made up,
  // since a made-up key could not be matched to an earlier attempt.
  GenRequest req;
  EXPECT_EQ(video_idempotency_key(req).error().display(), "cloud: 缺少视频轮次幂等键");
  req.request_id = "video-j-t";
  EXPECT_EQ(*video_idempotency_key(req), "video-j-t");
}

TEST(LumenarchCloud, PollStatusesEndTheWayTheySay) {
  Fixture f;
  // artifact() serves the bytes at the path and returns the JSON that describes them, ready to be
  // pasted into a reply.
  const std::string png = f.gen.artifact("/files/p.png", png_bytes(), "image/png");
  const std::string mp4 = f.gen.artifact("/files/v.mp4", "fake mp4 bytes", "video/mp4");
  struct Case {
    std::string get;
    std::string text;  // empty: a download
    // Whether this poll must confirm the download with artifact_received.
    bool receipt;
  };
  // A result is taken when the status is succeeded or settlement_pending and an artifact is there;
  // succeeded without one is an error. Images are confirmed by the poll itself, while the same
  // success with a video sends no receipt. A status the poll does not know, such as paused, ends
  // it with the status in the text.
  const Case cases[] = {
      {R"({"status":"failed","error":{"message":"内容违规"}})", "cloud: 内容违规", false},
      {R"({"status":"cancelled"})", "cloud: 云任务已取消", false},
      {R"({"status":"outcome_unknown"})", "cloud: 请求已提交方舟，但结果状态暂时无法确认", false},
      {R"({"status":"artifact_expired"})", "cloud: 云生成失败", false},
      {R"({"status":"paused"})", "cloud: 云任务异常状态: paused", false},
      {R"({"status":"succeeded"})", "cloud: 云任务成功但缺少下载产物", false},
      {R"({"status":"succeeded","artifact":)" + png + "}", "", true},
      {R"({"status":"settlement_pending","artifact":)" + png + "}", "", true},
      {R"({"status":"succeeded","artifact":)" + mp4 + "}", "", false},
  };
  for (const auto& c : cases) {
    f.gen.script("get", {reply(c.get)});
    f.gen.script("artifact_received", {reply(R"({"status":"succeeded"})")});
    // The fake keeps requests from earlier cases, so each case compares the growth of the count
    // and not the count itself.
    const std::size_t receipts = f.gen.requests("artifact_received").size();
    auto r = f.poll();
    if (c.text.empty()) {
      ASSERT_TRUE(r) << c.get << ": " << r.error().display();
      ASSERT_EQ(r->paths.size(), 1u);
      EXPECT_EQ(r->paths[0].parent_path(), r->folder);
    } else {
      ASSERT_FALSE(r) << c.get;
      EXPECT_EQ(r.error().display(), c.text);
    }
    EXPECT_EQ(f.gen.requests("artifact_received").size() - receipts, c.receipt ? 1u : 0u) << c.get;
  }
  EXPECT_EQ(parsed(f.gen.requests("get").at(0).body), parsed(R"({"action":"get","job_id":"t1"})"));
  EXPECT_EQ(parsed(f.gen.requests("artifact_received").at(0).body),
            parsed(R"({"action":"artifact_received","job_id":"t1"})"));
  // A poll carries both the user's session token and the project's publishable key.
  EXPECT_EQ(f.gen.requests("get").at(0).header("authorization"), "Bearer at-1");
  EXPECT_EQ(f.gen.requests("get").at(0).header("apikey"), FakeCloud::kPublishableKey);
}

TEST(LumenarchCloud, TransientFailuresBackOffAndAReadableReplyStartsAgain) {
  Fixture f;
  const std::string png = f.gen.artifact("/files/p.png", png_bytes(), "image/png");
  // Five unusable replies come first: an error status, a doubled status field, a bad gateway, an
  // error with a message, and JSON without a status. Then "running" resets the count, one more
  // error starts it again at 10 s, and the eighth reply ends the job.
  f.gen.script("get", {reply("{}", 500), reply(R"({"status":"running","status":"queued"})"), reply("oops", 502),
                       reply(R"({"error":{"message":"暂时不可用"}})", 503), reply(R"({"nostatus":1})"),
                       reply(R"({"status":"running"})"), reply("{}", 500),
                       reply(R"({"status":"succeeded","artifact":)" + png + "}")});
  f.gen.script("artifact_received", {reply("{}")});
  auto r = f.poll();
  ASSERT_TRUE(r) << r.error().display();
  auto at = f.gen.arrivals("get");
  ASSERT_EQ(at.size(), 8u);
  // 10, 20, 40, 40, 40 s, then 5 s after "running" and 10 s again: read as
  // asked, since a loaded machine stretches the real gaps; those only show
  // each wait was slept.
  const std::vector<std::chrono::milliseconds> want = {10s, 20s, 40s, 40s, 40s, 5s, 10s};
  EXPECT_EQ(shell::async::testing::generation_pauses(), want);
  // The gaps are checked from below only. With waits shortened a hundredfold, the first one of 10
  // s must show as at least 100 ms between two requests.
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_GE(at[i + 1] - at[i], shell::async::generation_wait(want[i])) << "gap " << i;
}

TEST(LumenarchCloud, EachFailedPollIsToldInWordsWithItsCountAndNextTry) {
  Fixture f;
  const std::string png = f.gen.artifact("/files/p.png", png_bytes(), "image/png");
  // The third reply lacks its closing brace on purpose, to produce a parser error. Two 404 replies
  // come first because a job that cannot be found is retried and not given up.
  f.gen.script("get", {reply("", 404), reply(R"({"error":{"message":"任务暂不可查询"}})", 404),
                       reply(R"({"status":"running")"), reply("<html>", 502), reply(R"({"status":"running"})"),
                       reply("{}", 500),
                       reply(R"({"status":"succeeded","artifact":)" + png + "}")});
  f.gen.script("artifact_received", {reply("{}")});
  // A notice together with the moment it arrived, which is needed to judge the announced time of
  // the next try.
  struct Told {
    PollRetry retry;
    std::int64_t at_ms;
  };
  std::vector<Told> told;
  // The listener is called for each failed poll, and once with attempt 0 when a readable reply
  // follows a failure.
  auto r = cloud::testing::run(f.rt, poll_generation_job(*f.client, *f.auth, f.url, "t1", [&](const PollRetry& p) {
                                 told.push_back({p, base::time::now_unix_millis()});
                               }));
  ASSERT_TRUE(r) << r.error().display();

  struct Want {
    const char* name;
    std::uint32_t attempt;
    std::string reason;
    std::optional<std::string> detail;
  };
  // The reason is for the user and the detail is technical. A message from the cloud replaces the
  // general reason, and the HTTP status stays as the detail. The unclosed reply is 19 characters
  // long, which is where column 19 comes from. Attempt 0 has no reason and no detail, and it
  // clears what was told before.
  const Want want[] = {
      {"404 without a body", 1, "云端暂时找不到这个任务", "HTTP 404"},
      {"the cloud's own message", 2, "任务暂不可查询", "HTTP 404"},
      {"a reply that does not read", 3, "云端返回了无法识别的结果",
       "解析云任务响应失败: EOF while parsing an object at line 1 column 19"},
      {"a page that is no JSON", 4, "云端暂时没有给出结果", "HTTP 502"},
      {"a readable reply again", 0, "", std::nullopt},
      {"counting starts again", 1, "云端暂时没有给出结果", "HTTP 500"},
      {"and ends with the result", 0, "", std::nullopt},
  };
  ASSERT_EQ(told.size(), std::size(want));
  for (std::size_t i = 0; i < told.size(); ++i) {
    const PollRetry& p = told[i].retry;
    EXPECT_EQ(p.attempt, want[i].attempt) << want[i].name;
    EXPECT_EQ(p.reason, want[i].reason) << want[i].name;
    EXPECT_EQ(p.detail, want[i].detail) << want[i].name;
    // Attempt 0 reports that polling works again, so it announces no next try to check.
    if (p.attempt == 0) continue;
    // The next try is announced for when it really comes: the back-off
    // (shortened a hundredfold by the test seam) from the moment of telling.
    const auto wait = shell::async::generation_wait(retry_delay(p.attempt)).count();
    // For attempt 1 the wait is 10 s, shortened to 100 ms, so the announced time must lie 50 to
    // 150 ms after the notice. The margin covers the time between computing the value and reading
    // the clock here.
    EXPECT_GE(p.next_at_ms, told[i].at_ms + wait - 50) << want[i].name;
    EXPECT_LE(p.next_at_ms, told[i].at_ms + wait + 50) << want[i].name;
  }
}

TEST(LumenarchCloud, ASignInFailureEndsThePollAtOnce) {
  Fixture f;
  // The second reply is there to catch a retry: if the poll went on after the 403, it would ask
  // again and the count below would be 2.
  f.gen.script("get", {reply(R"({"error":{"message":"请先登录 Lumenarch 账号"}})", 403), reply(R"({"status":"running"})")});
  auto r = f.poll();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "cloud: 请先登录 Lumenarch 账号");
  EXPECT_EQ(f.gen.requests("get").size(), 1u);
}

TEST(LumenarchCloud, AJobWaitingForUploadsIsAbandoned) {
  Fixture f;
  const std::string png = f.gen.artifact("/files/p.png", png_bytes(), "image/png");
  // "uploading" means the job still waits for reference videos that a poll cannot supply. The poll
  // asks the cloud to give the upload up, and here the job lives on as queued, so polling
  // continues to the result.
  f.gen.script("get", {reply(R"({"status":"uploading"})"), reply(R"({"status":"succeeded","artifact":)" + png + "}")});
  f.gen.script("abandon_video_upload", {reply(R"({"status":"queued"})")});
  f.gen.script("artifact_received", {reply("{}")});
  auto r = f.poll();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(f.gen.requests("get").size(), 2u);
  ASSERT_EQ(f.gen.requests("abandon_video_upload").size(), 1u);
  EXPECT_EQ(parsed(f.gen.requests("abandon_video_upload")[0].body),
            parsed(R"({"action":"abandon_video_upload","job_id":"t1"})"));
  const auto at = f.gen.arrivals("get");
  // The poll pauses between giving up the upload and asking again.
  EXPECT_GE(at[1] - at[0], 10ms);  // 1 s, shortened

  // If the job has ended after the upload is given up, polling stops with a text that says so and
  // asks for a new generation.
  f.gen.script("get", {reply(R"({"status":"uploading"})")});
  f.gen.script("abandon_video_upload", {reply(R"({"status":"failed"})")});
  auto ended = f.poll();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().display(), "cloud: 视频参考上传中断，原任务已结束并释放预留积分；请重新发起生成");

  // The get script still answers "uploading", so the poll reaches this request again. A reply that
  // cannot be read leaves the job's state open, and the text therefore points to resuming the same
  // job and not to starting another.
  f.gen.script("abandon_video_upload", {reply("<html>", 500)});
  auto broken = f.poll();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().display(), "cloud: 云视频响应无法解析；请通过原任务恢复");
}

TEST(LumenarchCloud, DownloadChecks) {
  Fixture f;
  const std::string png = png_bytes();
  const std::string digest = FakeGenerateProxy::sha256_hex(png);
  // One byte more than 20 MiB, which is 20 × 1,048,576 = 20,971,520. That is too large for an
  // image but allowed for a video, so the same file serves a refusal and a success.
  const std::string big(20'971'521, 'v');
  f.fake.server().route("GET", "/files/big", HttpResponse{.status = 200, .body = big});
  f.fake.server().route("GET", "/files/missing", HttpResponse{.status = 404, .body = "gone"});
  // The first address is https and passes the check on the artifact, but it leads to the plain
  // http server. The rule must hold for each hop and not just for the address in the reply.
  f.fake.server().route("GET", "/files/moved",
                        HttpResponse{.status = 302, .headers = {{"Location", f.gen.http_url("/files/p.png")}}});
  f.gen.plain().route("GET", "/files/p.png", HttpResponse{.status = 200, .body = png});
  // Builds a description without serving anything, so its size, digest and address can be false or
  // point nowhere. gen.artifact() also sets up the route.
  auto art = [&](const std::string& url, const std::string& mime, long long bytes, const std::string& sha) {
    return fmt::format(R"({{"url":"{}","mime":"{}","bytes":{},"sha256":"{}"}})", url, mime, bytes, sha);
  };
  const std::string big_sha = FakeGenerateProxy::sha256_hex(big);
  struct Case {
    std::string artifact;
    std::string text;
    // Whether the refusal may come after a request. False means the description alone must be
    // enough to refuse.
    bool fetched;
  };
  // The first seven are refused unsent: no https, an image over 20 MiB, a size of zero, a video
  // one byte over 500 MiB (524,288,000), a digest of 63 characters, and one with a letter that is
  // no hex digit. The rest need the reply: a body one byte too long or too short, a wrong digest,
  // a type that is not accepted, a 404, and the redirect.
  const Case cases[] = {
      {art(f.gen.http_url("/files/p.png"), "image/png", png.size(), digest), "cloud: 云图片下载地址不安全", false},
      {art("HTTPS://x/y", "image/png", png.size(), digest), "cloud: 云图片下载地址不安全", false},
      {art(f.gen.https_url("/files/big"), "image/png", big.size(), big_sha), "cloud: 云图片大小无效", false},
      {art(f.gen.https_url("/files/big"), "image/png", 0, digest), "cloud: 云图片大小无效", false},
      {art(f.gen.https_url("/files/big"), "video/mp4", 524'288'001, digest), "cloud: 云图片大小无效", false},
      {art(f.gen.https_url("/files/x"), "image/png", png.size(), digest.substr(1)), "cloud: 云图片校验信息无效", false},
      {art(f.gen.https_url("/files/x"), "image/png", png.size(), "g" + digest.substr(1)), "cloud: 云图片校验信息无效",
       false},
      {f.gen.artifact("/files/long", png + "x", "image/png", digest, png.size()), "cloud: 云产物超出声明大小", true},
      {f.gen.artifact("/files/short", png.substr(1), "image/png", digest, png.size()), "cloud: 云图片大小校验失败",
       true},
      {f.gen.artifact("/files/wrong", png, "image/png", std::string(64, 'a')), "cloud: 云图片完整性校验失败", true},
      {f.gen.artifact("/files/anim.gif", png, "image/gif"), "cloud: 云图片格式无效", true},
      {art(f.gen.https_url("/files/missing"), "image/png", png.size(), digest), "cloud: 下载云图片失败（HTTP 404）",
       true},
      {art(f.gen.https_url("/files/moved"), "image/png", png.size(), digest),
       "cloud: 下载云图片失败: a redirect to an address that is not https was refused", true},
  };
  for (const auto& c : cases) {
    // Taken before each download, since the fake's list of requests grows through the loop.
    const std::size_t before = f.fake.requests().size();
    auto r = f.download(c.artifact);
    ASSERT_FALSE(r) << c.artifact;
    EXPECT_EQ(r.error().display(), c.text) << c.artifact;
    EXPECT_EQ(f.fake.requests().size() > before, c.fetched) << c.artifact;
  }
  // Neither the direct http address nor the redirect reached the plain server.
  EXPECT_TRUE(f.gen.plain().requests().empty());
  EXPECT_TRUE(f.result_dirs().empty()) << "no folder is left by a refused download";

  // The same size as video, an upper-case digest, and a stem with slashes.
  auto video = f.download(art(f.gen.https_url("/files/big"), "video/mp4", big.size(), big_sha), "a/b\\c");
  ASSERT_TRUE(video) << video.error().display();
  // The stem was a/b\c. Both kinds of slash become underscores, so a job id cannot name a file
  // outside its result folder.
  EXPECT_EQ(video->paths.at(0).filename(), "result-a_b_c.mp4");
  EXPECT_EQ(lumenarch::testing::read_file(video->paths[0]), big);
  std::string upper = digest;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The digest is compared without regard to case, so the upper-case form of the right one is
  // accepted.
  auto image = f.download(f.gen.artifact("/files/u.png", png, "image/png", upper), "t9");
  ASSERT_TRUE(image) << image.error().display();
  EXPECT_EQ(image->paths.at(0), image->folder / "result-t9.png");
  EXPECT_EQ(image->folder.parent_path(), f.tmp.path());
  const std::string name = image->folder.filename().string();
  // The prefix "lumenarch-cloud-" is 16 characters long and a ULID follows it.
  EXPECT_TRUE(name.starts_with("lumenarch-cloud-") && base::ids::is_ulid(name.substr(16))) << name;
  struct stat st {};
  ASSERT_EQ(::stat(image->folder.c_str(), &st), 0);
  // Only the owner may enter or read the folder, which lies in a shared temporary directory in
  // normal use.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Each download gets a folder of its own, so equal file names from two jobs cannot collide.
  EXPECT_NE(image->folder, video->folder);
}

TEST(LumenarchCloudImage, CountsKeysAndInlineCollections) {
  Fixture f;
  const std::string inline_png = base::base64::encode(png_bytes());
  // One scripted reply serves the whole test, because the fake goes on giving the last one once a
  // script is used up.
  f.gen.script("create", {reply(R"({"status":"succeeded","images":[{"mime":"image/png","base64":")" + inline_png +
                                R"("}]})")});
  auto one = image_run(f, image_request());
  ASSERT_TRUE(one.out) << one.out.error().display();
  EXPECT_EQ(one.out->images.size(), 1u);
  EXPECT_EQ(one.out->images[0].filename(), "result-1.png");
  EXPECT_EQ(one.out->session_id, "job1");  // no cloud task id: the request id
  EXPECT_EQ(one.out->submit_id, "job1");
  // The optional fields are sent even when unset: a null ratio, an empty list of references and
  // transparent as false.
  EXPECT_EQ(f.bodies("create").at(0),
            parsed(R"({"idempotency_key":"job1-turn1","media":"image","prompt":"一只猫","ratio":null,)"
                   R"("reference_images":[],"service":"image_hd","transparent":false})"));

  // Nine images are asked for and four are made: the count is capped at 4, and no error is raised.
  auto four = image_run(f, image_request(9));
  ASSERT_TRUE(four.out) << four.out.error().display();
  std::vector<std::string> keys;
  for (auto& b : f.bodies("create")) keys.push_back(b["idempotency_key"].as_string());
  // The first key belongs to the single run above. The second run is for the same job and turn, so
  // it starts with the same key, and just the later images get a number.
  EXPECT_EQ(keys, (std::vector<std::string>{"job1-turn1", "job1-turn1", "job1-turn1-n2", "job1-turn1-n3",
                                            "job1-turn1-n4"}));
  ASSERT_EQ(four.out->images.size(), 4u);
  // Each single result is named result-1.png, so the files get their position in front when they
  // are gathered in one folder: 1-result-1.png to 4-result-1.png.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(four.out->images[i].filename(), fmt::format("{}-result-1.png", i + 1));
    EXPECT_EQ(four.out->images[i].parent_path(), *four.out->download_dir);
  }
  // The folders of the single images went once emptied: only the two results remain.
  EXPECT_EQ(f.result_dirs().size(), 2u);

  // This request sets what the earlier ones left at their defaults, and it is run as a resume with
  // two images.
  GenRequest req = image_request(2);
  req.ratio = "16:9";
  req.transparent = true;
  write_file(f.files / "ref.png", fx::png(fx::pattern(40, 30, media::PixelLayout::Rgb)));
  req.images = {f.files / "ref.png"};
  auto resumed = image_run(f, req, std::string("sess-1"), "image_fast");
  ASSERT_TRUE(resumed.out) << resumed.out.error().display();
  auto bodies = f.bodies("create");
  // Five requests came before, one from the first run and four from the second, so this run's
  // bodies are at 5 and 6.
  const json::Value& first = bodies.at(5);
  // The new key is drawn once for the run, not once for each image. The second image's key is the
  // first one with "-n2" added, and the resumed session's id does not appear in it.
  const std::string key = first["idempotency_key"].as_string();
  EXPECT_TRUE(key.starts_with("job1-") && base::ids::is_ulid(key.substr(5))) << key;
  EXPECT_EQ(bodies.at(6)["idempotency_key"].as_string(), key + "-n2");
  EXPECT_EQ(first["ratio"], json::Value("16:9"));
  EXPECT_EQ(first["transparent"], json::Value(true));
  EXPECT_EQ(first["service"], json::Value("image_fast"));
  ASSERT_EQ(first["reference_images"].as_array().size(), 1u);
  // The reference was written as a PNG but goes out as a JPEG, the form load_reference_images()
  // makes of it.
  EXPECT_EQ(first["reference_images"][0]["mime"], json::Value("image/jpeg"));
  EXPECT_EQ(*base::base64::decode(first["reference_images"][0]["base64"].as_string()),
            *cloud_image::load_reference_images(f.files / "ref.png", true));
}

TEST(LumenarchCloudImage, AnAsynchronousJobIsReportedPolledDownloadedAndConfirmed) {
  Fixture f;
  const std::string png = png_bytes();
  std::string upper = FakeGenerateProxy::sha256_hex(png);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  f.gen.script("create", {reply(R"({"status":"queued","remote_task_id":"t1"})")});
  f.gen.script("get", {reply(R"({"status":"queued"})"), reply(R"({"status":"running"})"),
                       reply(R"({"status":"succeeded","artifact":)" + f.gen.artifact("/f/t1", png, "image/png", upper) +
                             "}")});
  // By the time of the receipt the image is already on disk, so losing it for a failed
  // confirmation would help nobody.
  f.gen.script("artifact_received", {reply("{}", 500)});  // a failed receipt does not fail the image
  auto run = image_run(f, image_request());
  ASSERT_TRUE(run.out) << run.out.error().display();
  // The task id is reported once, and polls that succeed add no chunks of their own.
  EXPECT_EQ(run.chunks, (std::vector<GenChunk>{provider::Submit{"t1"}}));
  EXPECT_EQ(f.gen.requests("get").size(), 3u);
  EXPECT_EQ(f.bodies("artifact_received"), (std::vector<json::Value>{parsed(R"({"action":"artifact_received","job_id":"t1"})")}));
  ASSERT_EQ(run.out->images.size(), 1u);
  EXPECT_EQ(run.out->images[0].filename(), "result-t1.png");
  EXPECT_EQ(lumenarch::testing::read_file(run.out->images[0]), png);
  // Once the cloud has given a task id, it replaces the request id as the session, so the job can
  // be found again under it.
  EXPECT_EQ(run.out->session_id, "t1");
  EXPECT_EQ(run.out->submit_id, "t1");
  EXPECT_EQ(run.out->download_dir, run.out->images[0].parent_path());
  EXPECT_EQ(run.out->text, "");
}

TEST(LumenarchCloudImage, FailingPollsReachTheJobAsProgress) {
  Fixture f;
  const std::string png = png_bytes();
  f.gen.script("create", {reply(R"({"status":"queued","remote_task_id":"t1"})")});
  // Two failures are followed by the result, so the job should pass on attempts 1 and 2, and then
  // 0 to clear them.
  f.gen.script("get", {reply("", 404), reply("", 404),
                       reply(R"({"status":"succeeded","artifact":)" + f.gen.artifact("/f/t1", png, "image/png") + "}")});
  f.gen.script("artifact_received", {reply("{}")});
  auto run = image_run(f, image_request());
  ASSERT_TRUE(run.out) << run.out.error().display();
  std::vector<std::uint32_t> attempts;
  // The channel also carries the task id, so the other kinds of chunk are skipped here.
  for (const GenChunk& c : run.chunks)
    if (const auto* p = std::get_if<PollRetry>(&c)) attempts.push_back(p->attempt);
  EXPECT_EQ(attempts, (std::vector<std::uint32_t>{1, 2, 0}));
  // The task id must come before any progress. If the program stops during the back-off, the id
  // needed to resume is then already known.
  EXPECT_EQ(run.chunks.front(), GenChunk(provider::Submit{"t1"}));
}

TEST(LumenarchCloudImage, ImmediateResultsAndRefusals) {
  Fixture f;
  const std::string png = png_bytes();
  f.gen.script("artifact_received", {reply("{}")});
  {  // succeeded at once, without a task id: the key names the file and the receipt
    f.gen.script("create", {reply(R"({"status":"succeeded","artifact":)" + f.gen.artifact("/f/k", png, "image/png") + "}")});
    auto run = image_run(f, image_request());
    ASSERT_TRUE(run.out) << run.out.error().display();
    EXPECT_EQ(run.out->images.at(0).filename(), "result-job1-turn1.png");
    // Without a task id, the idempotency key is what names the job to the cloud.
    EXPECT_EQ(f.bodies("artifact_received").back(), parsed(R"({"action":"artifact_received","job_id":"job1-turn1"})"));
    EXPECT_EQ(run.out->session_id, "job1-turn1");
    // There is no task id to report and nothing was polled, so the channel stays empty.
    EXPECT_TRUE(run.chunks.empty());
  }
  struct Case {
    std::string create;
    unsigned status;
    std::string text;
  };
  // Each of these ends the job on the create reply. A queued job without a task id cannot be
  // polled, so it is an error too. When the HTTP status is an error, the cloud's message is used
  // if the body has one, and the status code otherwise.
  const Case cases[] = {
      {R"({"status":"failed","error":{"message":"提示词违规"}})", 200, "cloud: 提示词违规"},
      {R"({"status":"failed"})", 200, "cloud: 云生成未返回图片"},
      {R"({"status":"queued"})", 200, "cloud: 异步云任务缺少 remote_task_id"},
      {R"({"status":"succeeded","images":[{"mime":"image/png","base64":"!!"}]})", 200, "cloud: 云图片 base64 无效: "},
      {R"({"status":"running","status":"x"})", 200,
       "cloud: 云端返回了无法识别的结果\n解析云生成响应失败: duplicate field `status`"},
      {R"({"error":{"message":"额度不足"}})", 402, "cloud: 额度不足"},
      {"<html>", 502, "cloud: 云生成失败（HTTP 502）"},
  };
  for (const auto& c : cases) {
    f.gen.script("create", {reply(c.create, c.status)});
    // Compared after the run to prove that a refused create does not lead to a poll.
    const std::size_t gets = f.gen.requests("get").size();
    auto run = image_run(f, image_request());
    ASSERT_FALSE(run.out) << c.create;
    // Only the beginning is compared, because the base64 case goes on with the decoder's own
    // words.
    EXPECT_TRUE(run.out.error().display().starts_with(c.text)) << run.out.error().display();
    EXPECT_EQ(f.gen.requests("get").size(), gets);
  }

  CloudGenerator g = f.generator();
  // The generator makes pictures and videos. Understanding is refused with a text that names the
  // provider to use.
  auto understood = cloud::testing::run(f.rt, g.understand(image_request()));
  ASSERT_FALSE(understood);
  EXPECT_EQ(understood.error().display(), "cloud: 理解能力请使用 CloudUnderstandProvider");
  EXPECT_EQ(g.name(), "lumenarch-cloud");
  EXPECT_EQ(g.capabilities(), (provider::Capabilities{false, true, true}));

  // The create script still answers with a 502 here, so getting a different text shows that the
  // missing id is noticed before a reply counts.
  GenRequest no_id = image_request();
  no_id.request_id.reset();
  EXPECT_EQ(image_run(f, no_id).out.error().display(), "cloud: 云生成缺少 job id");
}

TEST(LumenarchCloudImage, NoCloudFailsBeforeAnyReferenceIsRead) {
  Fixture f;
  // Creating a client without settings succeeds; the missing configuration is reported when a job
  // is run.
  auto none = cloud::client::CloudClient::create({});
  ASSERT_TRUE(none);
  CloudGenerator g("lumenarch-cloud", "image_hd", *none, f.auth, f.rt, Fixture::ok_check());
  GenRequest req = image_request();
  // If the reference were read first, the error would be about this missing file and hide the real
  // cause.
  req.images = {f.files / "does-not-exist.png"};
  auto [tx, rx] = shell::async::make_channel<GenChunk>(64);
  auto r = cloud::testing::run(f.rt, g.generate_image(req, std::move(tx), std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "cloud: 当前构建未配置 Lumenarch Cloud");
  EXPECT_TRUE(f.fake.requests().empty());
}

// ---- Video ------------------------------------------------------------------

struct VideoFixture : Fixture {
  // These match the default service of video_run(), whose name ends in 720p. Tests change single
  // fields before a run to provoke a refusal.
  records::VideoOptions options{"multimodal2video", "seedance2.5", 5, "720p"};
  stdfs::path image, mov, mp4;
  // One entry for each call of the check, so a test can tell whether it ran, how often and with
  // what.
  std::vector<std::string> checked;

  // The clips differ in size and content so that uploads can be told apart. One has an upper-case
  // extension, which must still be recognised as a QuickTime file. Neither is a real video.
  VideoFixture() {
    image = files / "ref.png";
    mov = files / "clip.MOV";
    mp4 = files / "clip.mp4";
    write_file(image, fx::png(fx::pattern(320, 320, media::PixelLayout::Rgb)));
    write_file(mov, std::string(1000, 'm'));
    write_file(mp4, std::string(2000, 'p'));
  }
  GenRequest request() const {
    GenRequest r;
    r.prompt = "海浪";
    r.request_id = "video-j1-turn1";
    // The image stands between the clips on purpose. Upload numbers count the videos alone, so the
    // clips are 0 and 1 and not 0 and 2.
    r.images = {mov, image, mp4};
    r.ratio = "16:9";
    return r;
  }
  // The returned check writes into this fixture, so the generator holding it must not outlive the
  // fixture. With a refusal it still records the call before failing.
  VideoCheck recording_check(std::optional<std::string> refusal = std::nullopt) {
    return [this, refusal](const GenRequest& r, const records::VideoOptions& o) -> Status {
      checked.push_back(r.prompt + "/" + o.video_resolution);
      if (refusal) return fail(AppError::cloud(*refusal));
      return {};
    };
  }
  // The counterpart of image_run() for videos. It takes the fixture's options as they are at the
  // time of the call, and reads the channel after the job has ended.
  Run video_run(GenRequest req, VideoCheck check, const std::string& service = "video_seedance25_720p") {
    auto [tx, rx] = shell::async::make_channel<GenChunk>(64);
    CloudGenerator g = generator(service, std::move(check));
    auto out = cloud::testing::run(rt, g.generate_video(std::move(req), options, std::move(tx), std::nullopt));
    Run run{std::move(out), {}};
    auto drain = [](shell::async::Receiver<GenChunk>& r, std::vector<GenChunk>& into) -> boost::asio::awaitable<int> {
      while (auto c = co_await r.recv()) into.push_back(std::move(*c));
      co_return 0;
    };
    cloud::testing::run(rt, drain(rx, run.chunks));
    return run;
  }
  // The reply to a create with two clips: the job exists, but the cloud waits for both files at
  // these addresses.
  std::string uploads_reply(const std::string& extra = "") const {
    return R"({"status":"uploading","remote_task_id":"v1","reference_uploads":[{"index":0,"upload_url":")" +
           gen.https_url("/upload/0") + R"("},{"index":1,"upload_url":")" + gen.https_url("/upload/1") + "\"}" + extra +
           "]}";
  }
};

TEST(LumenarchCloudVideo, UploadsConfirmsPollsAndLeavesTheReceiptToTheJob) {
  VideoFixture f;
  // A video with clips needs two creates. The first returns the upload addresses, and the second,
  // sent after the uploads, tells the cloud that the files are there and gets the job queued.
  f.gen.script("create", {reply(f.uploads_reply()), reply(R"({"status":"queued","remote_task_id":"v1"})")});
  f.gen.upload_route("/upload/0", {.status = 200});
  // The two routes answer with different success codes, and both must count as uploaded.
  f.gen.upload_route("/upload/1", {.status = 201});
  f.gen.script("get", {reply(R"({"status":"running"})"),
                       reply(R"({"status":"succeeded","artifact":)" +
                             f.gen.artifact("/f/v1.mp4", "mp4 result", "video/mp4") + "}")});
  auto run = f.video_run(f.request(), f.recording_check());
  ASSERT_TRUE(run.out) << run.out.error().display();
  // One entry although create was sent twice: the check belongs to the job and not to each
  // request.
  EXPECT_EQ(f.checked, std::vector<std::string>{"海浪/720p"});
  EXPECT_EQ(run.chunks, (std::vector<GenChunk>{provider::Submit{"v1"}}));
  auto bodies = f.bodies("create");
  ASSERT_EQ(bodies.size(), 2u);
  // The confirming request repeats the first one exactly. With the same idempotency key it refers
  // to the same job and does not start a second.
  EXPECT_EQ(bodies[0], bodies[1]);
  // Images travel inside the request as base64, while clips are only announced with their size and
  // type. Their bytes follow in the uploads.
  json::Value want = parsed(
      R"({"idempotency_key":"video-j1-turn1","media":"video","prompt":"海浪","ratio":"16:9","service":"video_seedance25_720p",)"
      R"("reference_images":[{"mime":"image/jpeg","base64":")" +
      base::base64::encode(*cloud_image::load_reference_images(f.image, true)) +
      R"("}],"reference_videos":[{"object_key":"","bytes":1000,"mime":"video/quicktime"},)"
      R"({"object_key":"","bytes":2000,"mime":"video/mp4"}],)"
      R"("video_options":{"kind":"multimodal2video","model_version":"seedance2.5","duration":5,"video_resolution":"720p"}})");
  EXPECT_EQ(bodies[0], want);
  auto puts = f.gen.uploads();
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].path(), "/upload/0");
  EXPECT_EQ(puts[0].header("content-type"), "video/quicktime");
  EXPECT_EQ(puts[0].body, std::string(1000, 'm'));
  EXPECT_EQ(puts[1].header("content-type"), "video/mp4");
  EXPECT_EQ(puts[1].body.size(), 2000u);
  // The upload addresses come from a reply, so the user's token and the project key must not be
  // sent along with the files.
  for (auto& p : puts) {
    EXPECT_EQ(p.header("apikey"), std::nullopt);
    EXPECT_EQ(p.header("authorization"), std::nullopt);
  }
  // Unlike an image, a finished video is not confirmed here; that is left to the caller.
  EXPECT_TRUE(f.gen.requests("artifact_received").empty());
  ASSERT_EQ(run.out->images.size(), 1u);
  EXPECT_EQ(run.out->images[0].filename(), "result-v1.mp4");
  EXPECT_EQ(run.out->session_id, "v1");
  EXPECT_EQ(run.out->submit_id, "v1");
  EXPECT_EQ(run.out->download_dir, run.out->images[0].parent_path());
}

TEST(LumenarchCloudVideo, RefusalsBeforeSendingAndUploadErrors) {
  VideoFixture f;
  {  // the check comes first and its failure is returned as it is
    auto run = f.video_run(f.request(), f.recording_check("方舟视频仅支持 480p / 720p / 1080p"));
    EXPECT_EQ(run.out.error().display(), "cloud: 方舟视频仅支持 480p / 720p / 1080p");
    // The check lets this pass, but the service is for 720p, so the generator itself must notice
    // the difference.
    f.options.video_resolution = "1080p";
    auto mismatch = f.video_run(f.request(), f.recording_check());
    EXPECT_EQ(mismatch.out.error().display(), "cloud: 视频服务与分辨率不匹配");
    f.options.video_resolution = "720p";
    GenRequest no_key = f.request();
    no_key.request_id.reset();
    EXPECT_EQ(f.video_run(no_key, f.recording_check()).out.error().display(), "cloud: 缺少视频轮次幂等键");
    // None of the three refusals cost a request, so no job was created and nothing was reserved
    // for one.
    EXPECT_TRUE(f.fake.requests().empty());
  }
  // The first clip can be uploaded and the second cannot, which gives the case of a half-finished
  // upload.
  f.gen.upload_route("/upload/0", {.status = 200});
  f.gen.upload_route("/upload/1", {.status = 500});
  struct Case {
    std::vector<HttpResponse> creates;
    std::string text;
    // How many uploads must have been tried by the time the error comes.
    std::size_t puts;
    // Runs when the create arrives, which is after the clip's size was taken and before its
    // upload.
    std::function<void()> before_create = {};
  };
  // Two clips are numbered 0 and 1, so number 2 fits none of them.
  const std::string bad_index = R"({"status":"uploading","remote_task_id":"v1","reference_uploads":[{"index":2,"upload_url":")" +
                                f.gen.https_url("/upload/0") + "\"}]}";
  const std::string plain = R"({"status":"uploading","remote_task_id":"v1","reference_uploads":[{"index":0,"upload_url":")" +
                            f.gen.http_url("/upload/0") + "\"}]}";
  // The second clip's address is left out, so the job cannot be complete after one upload.
  const std::string first_only = R"({"status":"uploading","remote_task_id":"v1","reference_uploads":[{"index":0,"upload_url":")" +
                                 f.gen.https_url("/upload/0") + "\"}]}";
  // With the incomplete list, one clip is uploaded, the second create still says uploading, and
  // the job ends instead of looping. In the changed-file case the request announced 1000 bytes
  // while the file now has 1001, so nothing is uploaded. A create that cannot be read points to
  // resuming, because the job may exist already.
  Case cases[] = {
      {{reply(R"({"status":"queued"})")}, "cloud: 云视频任务缺少任务 ID；不会自动重新生成", 0},
      {{reply(bad_index)}, "cloud: 参考视频上传序号无效", 0},
      {{reply(plain)}, "cloud: 参考视频上传地址无效", 0},
      {{reply(f.uploads_reply())}, "cloud: 参考视频上传失败；原任务保留待恢复", 2},
      {{reply(first_only), reply(first_only)}, "cloud: 参考视频尚未上传完整", 1},
      {{reply(first_only)}, "cloud: 参考视频在上传前已变化，请重新选择", 0,
       [&] { write_file(f.mov, std::string(1001, 'm')); }},
      {{reply("not json")}, "cloud: 云视频响应无法解析；请通过原任务恢复", 0},
      {{reply(R"({"status":7})")}, "cloud: 云视频响应格式无效", 0},
      {{reply(R"({"error":{"message":"积分不足"}})", 402)}, "cloud: 积分不足", 0},
      {{reply("{}", 500)}, "cloud: 云视频请求失败", 0},
  };
  for (auto& c : cases) {
    // The case with the changed file leaves 1001 bytes behind, so the clip is put back before each
    // run.
    write_file(f.mov, std::string(1000, 'm'));
    f.gen.script("create", c.creates);
    // Most cases have no hook. Setting the empty one also removes the hook of the case before.
    f.gen.before("create", c.before_create);
    const std::size_t puts = f.gen.uploads().size();
    const std::size_t gets = f.gen.requests("get").size();
    auto run = f.video_run(f.request(), f.recording_check());
    ASSERT_FALSE(run.out) << c.text;
    EXPECT_EQ(run.out.error().display(), c.text);
    EXPECT_EQ(f.gen.uploads().size() - puts, c.puts) << c.text;
    // No poll may follow a failed create or upload.
    EXPECT_EQ(f.gen.requests("get").size(), gets) << c.text;
  }
  EXPECT_TRUE(f.gen.plain().requests().empty());
}

TEST(LumenarchCloudVideo, AVideoWithoutReferencesSendsEmptyLists) {
  VideoFixture f;
  f.gen.script("create", {reply(R"({"status":"queued","remote_task_id":"v2"})")});
  f.gen.script("get", {reply(R"({"status":"succeeded","artifact":)" + f.gen.artifact("/f/v2", "mp4", "video/mp4") + "}")});
  GenRequest req = f.request();
  // Without clips there is nothing to upload, so a single create is enough and polling follows
  // directly.
  req.images.clear();
  req.ratio.reset();
  auto run = f.video_run(req, f.recording_check());
  ASSERT_TRUE(run.out) << run.out.error().display();
  auto body = f.bodies("create").at(0);
  // The lists must be there and empty, not null, because they are compared with an empty array.
  EXPECT_EQ(body["reference_images"], json::Value(json::Array{}));
  EXPECT_EQ(body["reference_videos"], json::Value(json::Array{}));
  EXPECT_EQ(body["ratio"], json::Value());
  EXPECT_TRUE(f.gen.uploads().empty());
}

TEST(LumenarchCloudVideo, TheResolvedProviderHoldsRequestsToTheServiceLimitsFirst) {
  VideoFixture f;
  provider::CloudClients clients{std::make_shared<cloud::client::CloudClient>(*f.client), f.auth};
  auto p = provider::resolve_provider(std::string("lumenarch-cloud-video_seedance25_720p"), f.rt, std::nullopt, clients);
  ASSERT_TRUE(p) << p.error().display();
  // This resolution breaks two rules, since it also differs from the service's 720p. The text
  // expected below is the one for the limits, which shows that they are checked first.
  f.options.video_resolution = "4k";
  auto [tx, rx] = shell::async::make_channel<GenChunk>(64);
  auto r = cloud::testing::run(f.rt, (*p)->generate_video(f.request(), f.options, std::move(tx), std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "cloud: 方舟视频仅支持 480p / 720p / 1080p");
  EXPECT_TRUE(f.fake.requests().empty());
}

// ---- Dropping ---------------------------------------------------------------

TEST(LumenarchCloud, DroppingAPollOrAnUploadSendsNothingMore) {
  VideoFixture f;
  // The job stays running for as long as it is asked, so the poll can end in no other way than by
  // being cancelled.
  f.gen.script("get", {reply(R"({"status":"running"})")});
  auto polling = cloud::testing::start(f.rt, poll_generation_job(*f.client, *f.auth, f.url, "t1"));
  while (f.gen.requests("get").size() < 3) std::this_thread::sleep_for(5ms);
  // At least three polls have been made by now, so the cancel hits a loop that is under way and
  // not one about to start.
  polling.handle.cancel();
  // Waits up to 400 × 5 ms = 2 s for the coroutine to finish, so a cancel that has no effect fails
  // the test and does not hang it.
  for (int i = 0; i < 400 && !polling.handle.done(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(polling.handle.done());
  const std::size_t gets = f.gen.requests("get").size();
  // The 5 s between polls are shortened to 50 ms, so a loop still alive would ask again several
  // times in 200 ms.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(f.gen.requests("get").size(), gets);

  f.gen.script("create", {reply(f.uploads_reply())});
  // The answer is held back for 5 s, longer than the 2 s allowed below, so the cancel has to break
  // off the upload and cannot just wait for it.
  f.gen.upload_route("/upload/0", {.status = 200, .delay = 5s});
  auto [tx, rx] = shell::async::make_channel<GenChunk>(64);
  // The generator is held here for the whole time because generate_video() works on it in the
  // background.
  auto g = std::make_shared<CloudGenerator>(f.generator("video_seedance25_720p", f.recording_check()));
  auto uploading = cloud::testing::start(f.rt, g->generate_video(f.request(), f.options, std::move(tx), std::nullopt));
  while (f.gen.uploads().empty()) std::this_thread::sleep_for(5ms);
  uploading.handle.cancel();
  for (int i = 0; i < 400 && !uploading.handle.done(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(uploading.handle.done());
  std::this_thread::sleep_for(200ms);
  // Neither the confirming create nor the second clip's upload was sent after the cancel, and no
  // poll was started.
  EXPECT_EQ(f.gen.requests("create").size(), 1u);
  EXPECT_EQ(f.gen.uploads().size(), 1u);
  EXPECT_EQ(f.gen.requests("get").size(), gets);
}

}  // namespace
}  // namespace lumenarch::codex::lumenarch_cloud
