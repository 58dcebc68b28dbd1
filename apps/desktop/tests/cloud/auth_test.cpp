// The session: token endpoint texts, expiry, the credential store, and the
// authorized send with its one retry, against the fake cloud.
#include "cloud/auth.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/time.hpp"
#include "cloud/run_task.hpp"
#include "json/parse.hpp"
#include "shell/credential_store.hpp"
#include "support/fake_cloud.hpp"
#include "support/test_support.hpp"

namespace lumenarch::cloud::auth {
namespace {

using namespace std::chrono_literals;
using lumenarch::testing::FakeCloud;
using lumenarch::testing::HttpResponse;
using lumenarch::testing::ScopedEnv;
using lumenarch::testing::TempDir;
using lumenarch::testing::TestCa;
using shell::RecordingCredentialStore;
using std::nullopt;

// Key of the credential store entry that holds the refresh token. The tests look it up to see
// whether a token was written, replaced or removed.
constexpr const char* kAccount = "supabase-refresh-token";

// In the refresh_token rows the status decides alone: 400, 401, 403 and 422 mean the token is
// refused whatever the body says, while 500 is only a failed attempt. In the pkce rows the body is
// searched for a known code, then for a message, and the bare HTTP status is the last resort.
TEST(CloudAuth, TokenFailureTexts) {
  struct Case {
    const char* grant;
    unsigned status;
    const char* body;
    const char* text;
    // Expected refresh_rejected: true means the refresh token itself is dead, so the session
    // cannot be saved by trying again.
    bool rejected;
  };
  // The code may stand under error_code, code or error, and is trimmed. A value that is not a
  // string is passed over, so error_code 5 lets code decide. A blank string ends the search: with
  // error_code " " the otp_expired behind it goes unseen, and the text comes from msg, or from the
  // status when there is no msg.
  const Case cases[] = {
      {"refresh_token", 401, R"({"error_code":"otp_expired","msg":"x"})", "登录已失效，请重新登录", true},
      {"refresh_token", 400, "", "登录已失效，请重新登录", true},
      {"refresh_token", 403, "", "登录已失效，请重新登录", true},
      {"refresh_token", 422, "", "登录已失效，请重新登录", true},
      {"refresh_token", 500, "", "登录验证失败（HTTP 500 Internal Server Error）", false},
      {"pkce", 401, "{}", "登录验证失败（HTTP 401 Unauthorized）", false},
      {"pkce", 400, R"({"error_code":"otp_expired","msg":"Token has expired"})",
       "登录链接已过期或已被使用，请重新发送登录链接", false},
      {"pkce", 400, R"({"code":" flow_state_expired "})", "登录链接已过期或已被使用，请重新发送登录链接", false},
      {"pkce", 404, R"({"error":"flow_state_not_found"})", "登录链接已过期或已被使用，请重新发送登录链接", false},
      {"pkce", 400, R"({"code":"bad_code_verifier"})",
       "登录链接与本次登录请求不匹配；请重新发送并只打开最新一封邮件中的链接", false},
      {"pkce", 400, R"({"error_code":5,"code":"bad_code_verifier"})",
       "登录链接与本次登录请求不匹配；请重新发送并只打开最新一封邮件中的链接", false},
      {"pkce", 400, R"({"error_code":" ","code":"otp_expired","msg":"链接无效"})", "登录验证失败：链接无效", false},
      {"pkce", 400, R"({"error_code":"","code":"otp_expired"})", "登录验证失败（HTTP 400 Bad Request）", false},
      {"pkce", 500, "<html>oops</html>", "登录验证失败（HTTP 500 Internal Server Error）", false},
      {"pkce", 599, "", "登录验证失败（HTTP 599 <unknown status code>）", false},
      {"pkce", 400, R"({"error_description":" 无效的验证码 "})", "登录验证失败：无效的验证码", false},
  };
  for (const auto& c : cases) {
    TokenError e = token_failure(c.grant, c.status, c.body);
    EXPECT_EQ(e.error.display(), std::string("cloud: ") + c.text) << c.grant << " " << c.status << " " << c.body;
    EXPECT_EQ(e.refresh_rejected, c.rejected) << c.grant << " " << c.status;
  }
}

// The keys are tried in the order message, msg, error_description, and the value found is trimmed.
// A value of another type is passed over, so message 5 gives way to "d". A body that is not a JSON
// object has no message, and the key error does not count as one.
TEST(CloudAuth, ErrorMessage) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"message":" 坏了 ","msg":"m"})", "坏了"},
      {R"({"msg":"m","error_description":"d"})", "m"},
      {R"({"message":5,"error_description":"d"})", "d"},
      {R"({"message":"  ","msg":"m"})", nullopt},  // a blank earlier key ends the search
      {R"(["message"])", nullopt},
      {R"("message")", nullopt},
      {"not json", nullopt},
      {"", nullopt},
      {R"({"error":"x"})", nullopt},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(error_message(body), want) << body;
}

// The expiry has three sources in falling order: the token's own exp claim, the reply's
// expires_at, and the clock plus expires_in. An exp that cannot be read moves on to the next
// source instead of failing the reply.
TEST(CloudAuth, ExpiryRules) {
  // The quarter second shows which source was used: a result built from the clock keeps it, while
  // exp and expires_at give whole seconds.
  const Instant now = Instant(std::chrono::seconds(1'800'000'000)) + 250ms;
  auto reply = [](std::string token, std::int64_t in, std::optional<std::int64_t> at) {
    records::TokenResponse r;
    r.access_token = std::move(token);
    r.refresh_token = "rt";
    r.expires_in = in;
    r.expires_at = at;
    return r;
  };
  const std::string good = FakeCloud::access_token_with_exp(2'000'000'000);
  const auto dot = good.find('.');
  const std::string header = good.substr(0, dot);
  // Cuts the middle segment out of a token with exp 7, so that the rows can join it to other
  // endings. For "h.p.s" the dots are at 1 and 3, so the cut starts at 2 and is 3 - 1 - 1 = 1
  // long: "p".
  const std::string payload_of = [] {
    std::string t = FakeCloud::access_token_with_exp(7);
    return t.substr(t.find('.') + 1, t.rfind('.') - t.find('.') - 1);
  }();
  struct Case {
    const char* name;
    std::string token;
    std::int64_t in;
    std::optional<std::int64_t> at;
    Instant want;
  };
  // The clock, expires_at and exp sit at 1.8, 1.9 and 2.0 thousand million seconds, so a wrong
  // winner cannot pass by chance.
  const Instant at_reply = Instant(std::chrono::seconds(1'900'000'000));
  // Padding, a character outside the base64url alphabet, and an exp that is a fraction, a text or
  // too large each make the claim unreadable. The last four rows show the floor on expires_in: 0,
  // 60 and -5 all give 60 s, and 61 stays 61.
  const Case cases[] = {
      {"exp wins", good, 10, 1'900'000'000, Instant(std::chrono::seconds(2'000'000'000))},
      {"two segments are enough", header + "." + payload_of, 10, nullopt, Instant(7s)},
      {"no dot", "opaque", 3600, 1'900'000'000, at_reply},
      {"padded segment", header + "." + payload_of + "=.s", 3600, 1'900'000'000, at_reply},
      {"not base64url", header + ".e30+.s", 3600, nullopt, now + 3600s},
      {"fraction exp", header + ".eyJleHAiOjEuNX0.s", 3600, nullopt, now + 3600s},          // {"exp":1.5}
      {"exp as text", header + ".eyJleHAiOiIxIn0.s", 3600, nullopt, now + 3600s},           // {"exp":"1"}
      {"exp beyond i64", header + ".eyJleHAiOjk5OTk5OTk5OTk5OTk5OTk5OTk5fQ.s", 3600, nullopt, now + 3600s},
      {"expires_in 0", "opaque", 0, nullopt, now + 60s},
      {"expires_in 60", "opaque", 60, nullopt, now + 60s},
      {"expires_in 61", "opaque", 61, nullopt, now + 61s},
      {"negative expires_in", "opaque", -5, nullopt, now + 60s},
  };
  for (const auto& c : cases) {
    auto got = token_expiry(reply(c.token, c.in, c.at), now);
    // Must stop the test on a refused reply, since the next line dereferences the result.
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // Too far to add to the clock: the reply is refused.
  EXPECT_FALSE(token_expiry(reply("opaque", std::numeric_limits<std::int64_t>::max(), nullopt), now));
}

// The fraction is left out when it is zero, and otherwise takes three, six or nine digits, the
// fewest that lose nothing: 120 ms gives .120, 1500 us gives .001500 and 7 ns needs all nine.
TEST(CloudAuth, SnapshotTimeForms) {
  const Instant base = Instant(std::chrono::seconds(2'000'000'000));
  EXPECT_EQ(rfc3339(base), "2033-05-18T03:33:20Z");
  EXPECT_EQ(rfc3339(base + 120ms), "2033-05-18T03:33:20.120Z");
  EXPECT_EQ(rfc3339(base + 1500us), "2033-05-18T03:33:20.001500Z");
  EXPECT_EQ(rfc3339(base + 7ns), "2033-05-18T03:33:20.000000007Z");
  // Half a second before the epoch. The seconds must round down, not towards zero, to give
  // 23:59:59 plus .500.
  EXPECT_EQ(rfc3339(Instant(-1s) + 500ms), "1969-12-31T23:59:59.500Z");
}

// The fake cloud, a client pointed at it and a recording credential store.
struct Fixture {
  // Members are built in this order and destroyed in reverse. The CA must exist before the
  // variable that names its file and before the server that uses it, and auth comes last so that
  // it goes before the store and the runtime it works with.
  TestCa ca;
  ScopedEnv trust{"LUMENARCH_TEST_CA_FILE", ca.ca_file().c_str()};
  FakeCloud cloud{ca};
  shell::Runtime rt{3, 1};
  RecordingCredentialStore store;
  std::unique_ptr<AuthClient> auth;

  // The limit is a parameter so that a test can provoke a time-out quickly. The slash added to the
  // base address has to be dropped again when the client builds its addresses.
  explicit Fixture(std::chrono::milliseconds limit = client::kRequestTimeout) {
    auto c = client::CloudClient::create({cloud.base_url() + "/", FakeCloud::kPublishableKey}, limit);
    EXPECT_TRUE(c);
    auth = std::make_unique<AuthClient>(std::move(*c), store);
    // Default answer for the echo function; a test that needs another one scripts the function
    // again.
    cloud.script_function("echo", {{.status = 200, .body = "ok"}});
  }
  // A session whose access token expires `left` from now.
  void sign_in(const std::string& access, std::chrono::seconds left, const std::string& refresh = "rt-1") {
    records::TokenResponse r;
    r.access_token = access;
    r.refresh_token = refresh;
    // On its own this would give 60 s. The plain tokens used here carry no exp claim, so
    // expires_at below decides, and a test can ask for less, such as 10 s.
    r.expires_in = 0;
    r.expires_at = base::time::now_unix_seconds() + left.count();
    // An ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(store_session(*auth, r));
  }
  // The body is a string held in memory, so the same request can be sent a second time after a
  // 401.
  net::HttpRequest echo() const {
    net::HttpRequest r;
    r.method = "POST";
    r.url = *client::function_url(auth->cloud(), "echo");
    r.headers = {{"Content-Type", "application/json"}};
    r.body = R"({"a":1})";
    return r;
  }
  // Blocks the test's thread until the coroutine has ended on the runtime. The last argument is
  // the label that starts the text of a failed call.
  Result<net::HttpResponse> send() { return testing::run(rt, send_authorized(*auth, echo(), "测试调用")); }
  // One entry for each request, in the order they are listed by the fake, with a marker where the
  // header is absent, so a comparison checks the number of attempts and their tokens together.
  std::vector<std::string> bearers(const std::string& path) const {
    std::vector<std::string> out;
    for (auto& r : cloud.requests_to(path)) out.push_back(r.header("authorization").value_or("<none>"));
    return out;
  }
  std::size_t refreshes() const { return cloud.requests_to(FakeCloud::kTokenPath).size(); }
};

TEST(CloudAuth, RequestTokenOnTheWire) {
  Fixture f;
  // The replies are used up in order, one for each of the three requests below: a good one, one
  // with a fractional expires_in and one without that field.
  f.cloud.script_token({FakeCloud::token_reply("at", "rt", 3600),
                        {.status = 200, .body = R"({"access_token":"a","refresh_token":"r","expires_in":1.5})"},
                        {.status = 200, .body = R"({"access_token":"a","refresh_token":"r"})"}});
  json::Value body(json::Object{{"refresh_token", json::Value("rt-0")}, {"a", json::Value(1)}});
  auto ok = testing::run(f.rt, request_token(f.auth->cloud(), "refresh_token", body));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->access_token, "at");
  auto req = f.cloud.requests_to(FakeCloud::kTokenPath).at(0);
  EXPECT_EQ(req.target, "/auth/v1/token?grant_type=refresh_token");
  // The object was built with refresh_token first, but goes out with its keys sorted.
  EXPECT_EQ(req.body, R"({"a":1,"refresh_token":"rt-0"})");
  EXPECT_EQ(req.header("apikey"), FakeCloud::kPublishableKey);
  EXPECT_EQ(req.header("content-type"), "application/json");
  // A token request identifies the app by its key alone; there is no bearer yet to send.
  EXPECT_EQ(req.header("authorization"), nullopt);

  auto fraction = testing::run(f.rt, request_token(f.auth->cloud(), "pkce", body));
  ASSERT_FALSE(fraction);
  // The column is that of the number's last character: the two token members with the opening
  // brace take 40 characters, the expires_in key with its colon 13 more, and 1.5 ends at 56.
  EXPECT_EQ(fraction.error().error.display(),
            "cloud: 解析登录响应失败: invalid type: floating point `1.5`, expected i64 at line 1 column 56");
  auto missing = testing::run(f.rt, request_token(f.auth->cloud(), "pkce", body));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().error.display().starts_with("cloud: 解析登录响应失败: missing field `expires_in`"));
  // A reply that cannot be read says nothing about the refresh token, so it must not count as a
  // refusal.
  EXPECT_FALSE(missing.error().refresh_rejected);

  // A client can be created without an address or a key. The lack shows only when a request is
  // made, with a text that names the missing part.
  for (auto [base, key, text] : {std::tuple{std::optional<std::string>{}, std::optional<std::string>{"k"},
                                            "cloud: Supabase URL 未配置"},
                                 std::tuple{std::optional<std::string>{"https://x"}, std::optional<std::string>{},
                                            "cloud: Supabase publishable key 未配置"}}) {
    auto c = client::CloudClient::create({base, key});
    auto r = testing::run(f.rt, request_token(*c, "pkce", body));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().error.display(), text);
  }
}

// With nothing cached and nothing stored there is no token to refresh with, so the send must fail
// before it touches the network.
TEST(CloudAuth, NoSessionAndNoEntryAsksForSignInWithoutARequest) {
  Fixture f;
  auto r = f.send();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "cloud: 请先登录 Lumenarch 账号");
  EXPECT_TRUE(f.cloud.requests().empty());
}

TEST(CloudAuth, AGoodTokenIsUsedWithoutRefreshAndExactlySixtySecondsIsNotGood) {
  Fixture f;
  // An hour left is well over the 60 s a cached token must still have, so the send uses it as it
  // is.
  f.sign_in("fresh", 3600s);
  auto r = f.send();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(f.bearers(FakeCloud::function_path("echo")), std::vector<std::string>{"Bearer fresh"});
  EXPECT_EQ(f.cloud.requests_to(FakeCloud::function_path("echo")).at(0).header("apikey"), FakeCloud::kPublishableKey);
  EXPECT_EQ(f.refreshes(), 0u);

  records::TokenResponse r60;
  r60.access_token = "edge";
  r60.refresh_token = "rt-1";
  r60.expires_in = 60;  // 60 s from now: not more than 60 s left
  ASSERT_TRUE(store_session(*f.auth, r60));
  // The two getters differ on purpose: cached_access_token gives a token only while more than 60 s
  // are left, whereas session_access_token returns what the session holds without asking about its
  // age.
  EXPECT_EQ(cached_access_token(*f.auth), nullopt);
  EXPECT_EQ(session_access_token(*f.auth), "edge");
}

TEST(CloudAuth, TwoSendsWithAnExpiredTokenRefreshOnce) {
  Fixture f;
  // Ten seconds is under the 60 s margin, so both sends find the token unusable and want a
  // refresh.
  f.sign_in("old", 10s);
  // The delay holds the first refresh open long enough for the second send to arrive and wait for
  // its result. A second refresh would spend rt-1 again after it had been replaced.
  f.cloud.script_token({HttpResponse{.status = 200,
                                     .body = FakeCloud::token_reply("new", "rt-2", 3600).body,
                                     .delay = 300ms}});
  // Both tasks are started before either is waited for; running them one after the other would not
  // test the sharing.
  auto a = testing::start(f.rt, send_authorized(*f.auth, f.echo(), "甲"));
  auto b = testing::start(f.rt, send_authorized(*f.auth, f.echo(), "乙"));
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra);
  ASSERT_TRUE(rb);
  EXPECT_EQ(f.refreshes(), 1u);
  EXPECT_EQ(f.cloud.requests_to(FakeCloud::kTokenPath).at(0).body, R"({"refresh_token":"rt-1"})");
  EXPECT_EQ(f.bearers(FakeCloud::function_path("echo")), (std::vector<std::string>{"Bearer new", "Bearer new"}));
  // The reply replaced the refresh token, and the store has to follow, or the next start would
  // read the spent one.
  EXPECT_EQ(f.store.entries().at(kAccount), "rt-2");
}

// The token looks good by the clock, so the first attempt goes out without a refresh. Only the 401
// shows that the server no longer accepts it, which leads to one refresh and one more attempt with
// the same body.
TEST(CloudAuth, A401IsRetriedOnceWithAFreshToken) {
  Fixture f;
  f.sign_in("stale", 3600s);
  f.cloud.script_function("echo", {{.status = 401}, {.status = 200, .body = "second"}});
  f.cloud.script_token({FakeCloud::token_reply("fresh", "rt-2", 3600)});
  auto r = f.send();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "second");
  EXPECT_EQ(f.bearers(FakeCloud::function_path("echo")), (std::vector<std::string>{"Bearer stale", "Bearer fresh"}));
  auto echoes = f.cloud.requests_to(FakeCloud::function_path("echo"));
  EXPECT_EQ(echoes.at(1).body, R"({"a":1})");
  EXPECT_EQ(f.refreshes(), 1u);
}

TEST(CloudAuth, A401AfterAnotherTaskRefreshedUsesItsToken) {
  Fixture f;
  f.sign_in("first", 3600s);
  // While the first attempt waits, another task signs in anew.
  f.cloud.on("POST", FakeCloud::function_path("echo"), [&](const lumenarch::testing::HttpRequest& req) {
    // The new session is stored before the 401 goes back, so by the time the sender sees the
    // refusal the session already holds another token than the one it sent.
    if (req.header("authorization") == "Bearer first") {
      records::TokenResponse r;
      r.access_token = "other";
      r.refresh_token = "rt-other";
      r.expires_in = 3600;
      EXPECT_TRUE(store_session(*f.auth, r));
      return HttpResponse{.status = 401};
    }
    return HttpResponse{.status = 200, .body = "ok"};
  });
  auto r = f.send();
  ASSERT_TRUE(r);
  EXPECT_EQ(f.bearers(FakeCloud::function_path("echo")), (std::vector<std::string>{"Bearer first", "Bearer other"}));
  // A session token that differs from the refused one is tried as it is. Refreshing here would
  // replace a session that has only just been made.
  EXPECT_EQ(f.refreshes(), 0u);
}

TEST(CloudAuth, TwoRefusalsSignOutAndRemoveTheEntry) {
  Fixture f;
  f.sign_in("a1", 3600s);
  // The last scripted reply is repeated, so this single 401 answers both attempts.
  f.cloud.script_function("echo", {{.status = 401}});
  // The refresh between the attempts succeeds. It is the refusal of the brand-new token a2 that
  // ends the session.
  f.cloud.script_token({FakeCloud::token_reply("a2", "rt-2", 3600)});
  auto r = f.send();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "cloud: 登录已失效，请重新登录");
  // Signing out has to clear all three places: the session, the cached refresh token and the store
  // entry. One left behind could bring the refused session back.
  EXPECT_FALSE(f.auth->session());
  EXPECT_FALSE(f.auth->cached_refresh_token());
  EXPECT_TRUE(f.store.entries().empty());
}

TEST(CloudAuth, ALostSessionIsToldOnlyWhenThereWasOne) {
  Fixture f;
  // Atomic because the callback can run on a thread of the runtime while the test's thread reads
  // the count.
  std::atomic<int> lost{0};
  f.auth->on_session_lost([&lost] { ++lost; });
  // Invalidating is allowed with no session and must then stay silent, so that a caller need not
  // check first.
  invalidate_session(*f.auth);
  EXPECT_EQ(lost.load(), 0) << "nobody was signed in";
  f.sign_in("a1", 3600s);
  f.cloud.script_function("echo", {{.status = 401}});
  f.cloud.script_token({FakeCloud::token_reply("a2", "rt-2", 3600)});
  ASSERT_FALSE(f.send());
  EXPECT_EQ(lost.load(), 1) << "refused twice";
}

// Only a refusal by the token endpoint proves that the refresh token is dead. A server error or a
// time-out may pass, so the user must stay signed in and keep both tokens.
TEST(CloudAuth, ARefusedRefreshInvalidatesButAFailedOneChangesNothing) {
  struct Case {
    const char* name;
    HttpResponse reply;
    std::string text;
    bool signed_out;
  };
  const Case cases[] = {
      {"refused", {.status = 400, .body = R"({"error_code":"refresh_token_not_found"})"},
       "cloud: 登录已失效，请重新登录", true},
      {"server error", {.status = 500, .body = "{}"}, "cloud: 登录验证失败（HTTP 500 Internal Server Error）", false},
      {"time-out", {.status = 200, .body = "{}", .delay = 2s}, "cloud: 连接登录服务失败: ", false},
  };
  for (const auto& c : cases) {
    // The 300 ms limit is far below the 2 s delay of the last row, which makes that reply a
    // time-out.
    Fixture f(300ms);
    // With 5 s left the send must refresh before it can call the function.
    f.sign_in("old", 5s);
    std::atomic<int> lost{0};
    f.auth->on_session_lost([&lost] { ++lost; });
    f.cloud.script_token({c.reply});
    auto r = f.send();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(lost.load(), c.signed_out ? 1 : 0) << c.name << ": every screen hears of a lost session, once";
    // Only the start is compared, because the time-out text goes on with a detail of the
    // transport.
    EXPECT_TRUE(r.error().display().starts_with(c.text)) << c.name << ": " << r.error().display();
    EXPECT_EQ(f.auth->session().has_value(), !c.signed_out) << c.name;
    EXPECT_EQ(f.auth->cached_refresh_token().has_value(), !c.signed_out) << c.name;
    EXPECT_EQ(f.store.entries().contains(kAccount), !c.signed_out) << c.name;
    if (!c.signed_out) {
      EXPECT_EQ(f.auth->session()->access_token, "old") << c.name;
    }
    // Without a usable token the function itself is not called, not even with the old one.
    EXPECT_TRUE(f.cloud.requests_to(FakeCloud::function_path("echo")).empty()) << c.name;
  }
}

// A 401 can require the request to be sent again, which a body streamed from a file does not
// allow. The send is therefore refused before the first attempt, although the token is good.
TEST(CloudAuth, AStreamedBodyIsNotRetriable) {
  Fixture f;
  f.sign_in("t", 3600s);
  TempDir dir;
  lumenarch::testing::write_file(dir / "v.mp4", "data");
  net::HttpRequest r = f.echo();
  r.body.clear();
  r.multipart = {net::FormPart{.name = "file", .file = dir / "v.mp4"}};
  auto out = testing::run(f.rt, send_authorized(*f.auth, r, "上传参考视频"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "cloud: 上传参考视频: 请求体不可重试");
  EXPECT_TRUE(f.cloud.requests().empty());
}

TEST(CloudAuth, AnUnreachableStoreFailsSignInAndRefreshAndChangesNothing) {
  Fixture f;
  f.sign_in("old", 5s);
  // Set after the sign-in, which itself has to write to the store.
  f.store.set_unreachable(true);
  f.cloud.script_token({FakeCloud::token_reply("new", "rt-2", 3600)});
  // The cloud grants the refresh, but the new token cannot be saved. The send fails and the
  // session keeps its old pair, so memory and store do not drift apart.
  auto r = f.send();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "cloud: 写入系统凭据失败: 系统凭据存储不可用: the credential store is unreachable");
  EXPECT_EQ(f.auth->session()->access_token, "old");
  EXPECT_EQ(f.auth->cached_refresh_token(), "rt-1");

  // Without the cached token the refresh token must be read, and cannot be.
  Fixture g;
  g.store.set_unreachable(true);
  // Unlike f, this client has no cached refresh token, so restore depends on the store and fails
  // before any request is made.
  auto restored = testing::run(g.rt, restore(*g.auth));
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().display(), "cloud: 读取系统凭据失败: 系统凭据存储不可用: the credential store is unreachable");
  EXPECT_EQ(g.refreshes(), 0u);
  // The failed removal is reported even though nobody is signed in here, because an entry may
  // still be in the store.
  auto out = logout(*g.auth);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "cloud: 清除系统凭据失败: 系统凭据存储不可用: the credential store is unreachable");
  EXPECT_FALSE(g.auth->session());
}

// Every file under `root` whose bytes hold `needle`.
std::vector<std::filesystem::path> files_holding(const std::filesystem::path& root, const std::string& needle) {
  std::vector<std::filesystem::path> out;
  for (auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    // The parentheses around the first argument are needed: without them the line would declare a
    // function instead of reading the stream.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find(needle) != std::string::npos) out.push_back(e.path());
  }
  return out;
}

TEST(CloudAuth, TheSecretServiceHoldsTheRefreshToken) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs the test session's Secret Service";
  TempDir home;
  // Moves the home directory into the temporary one, so that whatever the store writes below it
  // can be searched for the token.
  ScopedEnv h("HOME", home.path().c_str());
  Fixture f;
  auto store = shell::make_secret_service_store("app.lumenarch.desktop", home.path().string());
  auto c = client::CloudClient::create({f.cloud.base_url(), FakeCloud::kPublishableKey});
  AuthClient auth(*c, *store);
  const std::string secret = "rt-secret-4f1c9a";
  records::TokenResponse reply;
  reply.access_token = "at-1";
  reply.refresh_token = secret;
  reply.expires_in = 3600;
  ASSERT_TRUE(store_session(auth, reply));
  EXPECT_EQ(store->get(kAccount).value(), secret);
  // The token must be readable through the store, but must not lie in plain bytes in a file under
  // the home directory.
  EXPECT_TRUE(files_holding(home.path(), secret).empty());

  // A new process's client: nothing cached, the token comes from the store.
  AuthClient later(*c, *store);
  f.cloud.script_token({FakeCloud::token_reply("at-2", "rt-next-77aa", 3600,
                                               R"({"id":"u1","email":"a@b.c","user_metadata":{"nickname":"小林"}})")});
  auto snap = testing::run(f.rt, restore(later));
  ASSERT_TRUE(snap) << snap.error().display();
  EXPECT_TRUE(snap->logged_in);
  EXPECT_EQ(snap->display_name, "小林");
  // Shows that restore took the token from the store, since the new client was never given one.
  EXPECT_EQ(f.cloud.requests_to(FakeCloud::kTokenPath).at(0).body, "{\"refresh_token\":\"" + secret + "\"}");
  EXPECT_EQ(store->get(kAccount).value(), "rt-next-77aa");

  auto out = logout(later);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->logged_in);
  // The outer value means that the store could be read, the inner nullopt that it has no such
  // entry.
  EXPECT_EQ(store->get(kAccount).value(), nullopt);
  EXPECT_TRUE(delete_refresh_token(*store));  // a missing entry counts as removed
}

}  // namespace
}  // namespace lumenarch::cloud::auth
