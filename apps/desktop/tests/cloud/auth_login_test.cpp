// Starting a sign-in by e-mail link or WeChat, against the fake cloud.
#include "cloud/auth_login.hpp"

#include <gtest/gtest.h>

#include "base/ids.hpp"
#include "cloud/run_task.hpp"
#include "shell/credential_store.hpp"
#include "support/fake_cloud.hpp"
#include "support/test_support.hpp"

namespace lumenarch::cloud::auth {
namespace {

using lumenarch::testing::FakeCloud;
using lumenarch::testing::HttpResponse;
using lumenarch::testing::ScopedEnv;
using lumenarch::testing::TestCa;
using std::nullopt;
using Config = client::CloudConfig;

// The client sits behind a pointer so that use() can replace it with one built from another
// configuration while the fake cloud and the store stay the same.
struct Fixture {
  TestCa ca;
  ScopedEnv trust{"LUMENARCH_TEST_CA_FILE", ca.ca_file().c_str()};
  FakeCloud cloud{ca};
  shell::Runtime rt{2, 1};
  shell::RecordingCredentialStore store;
  std::unique_ptr<AuthClient> auth;

  // The trailing slash is deliberate: the targets checked below must come out the same with or
  // without it.
  Fixture() { use({cloud.base_url() + "/", FakeCloud::kPublishableKey}); }
  // Builds a new client, so a login pending in the old one is lost. Call set_pending after this,
  // not before. It is a separate void function because ASSERT cannot be used in a constructor; a
  // failure there returns from here, not from the test.
  void use(Config c) {
    auto made = client::CloudClient::create(std::move(c));
    ASSERT_TRUE(made);
    auth = std::make_unique<AuthClient>(std::move(*made), store);
  }
  Status email(std::string address) { return testing::run(rt, start_email_login(*auth, std::move(address))); }
  Result<std::string> wechat() { return testing::run(rt, start_wechat_login(*auth)); }
  // Hands out a copy made under the lock. Keep it in a variable before pointing into it with
  // get_if.
  std::optional<PendingLogin> pending() {
    std::lock_guard lock(auth->pending_login_mutex());
    return auth->pending_login();
  }
  // Plants a login without any request, so a test can see whether a later start replaced it or
  // left it alone.
  void set_pending(PendingLogin p) {
    std::lock_guard lock(auth->pending_login_mutex());
    auth->pending_login() = std::move(p);
  }
};

// Success becomes "<ok>", so a call that unexpectedly succeeds shows up as a readable mismatch
// instead of a bad access to a missing error.
std::string error_of(const Status& s) { return s ? "<ok>" : s.error().display(); }
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? "<ok>" : r.error().display();
}

TEST(CloudEmailLogin, TheRequestOnTheWireAndThePendingLogin) {
  Fixture f;
  // All three slashes must be dropped, or the target compared below would not begin with a single
  // one.
  f.use({f.cloud.base_url() + "///", FakeCloud::kPublishableKey});
  f.cloud.serve_otp();
  ASSERT_TRUE(f.email("  \tlin@example.com \n"));

  auto sent = f.cloud.requests_to(FakeCloud::kOtpPath);
  ASSERT_EQ(sent.size(), 1u);
  // This copy outlives the second start further down, so the login pointer still refers to the
  // first login when the two are compared.
  auto pending = f.pending();
  ASSERT_TRUE(pending);
  auto* login = std::get_if<EmailLogin>(&*pending);
  ASSERT_TRUE(login);
  ASSERT_EQ(login->state.size(), 26u);
  EXPECT_TRUE(base::ids::is_ulid(login->state));
  // Two ULIDs of 26 characters joined together, each half checked on its own.
  ASSERT_EQ(login->code_verifier.size(), 52u);
  EXPECT_TRUE(base::ids::is_ulid(login->code_verifier.substr(0, 26)));
  EXPECT_TRUE(base::ids::is_ulid(login->code_verifier.substr(26)));
  const std::string challenge = code_challenge(login->code_verifier);
  // A SHA-256 digest has 256 bits; at 6 bits a character that takes 43 characters without padding.
  EXPECT_EQ(challenge.size(), 43u);

  EXPECT_EQ(sent[0].method, "POST");
  // The redirect URL is percent-encoded as a whole. Otherwise its own "?state=" would be read as
  // part of the request's query instead of coming back with the link.
  EXPECT_EQ(sent[0].target, "/auth/v1/otp?redirect_to=lumenarch%3A%2F%2Fauth%2Fcallback%3Fstate%3D" + login->state);
  EXPECT_EQ(sent[0].body, R"({"code_challenge":")" + challenge +
                              R"(","code_challenge_method":"s256","create_user":true,"email":"lin@example.com"})");
  EXPECT_EQ(sent[0].header("apikey"), FakeCloud::kPublishableKey);
  // Nobody is signed in yet, so the request carries the publishable key alone and no bearer token.
  EXPECT_EQ(sent[0].header("authorization"), nullopt);
  EXPECT_EQ(f.cloud.challenges(), std::vector<std::string>{challenge});
  EXPECT_EQ(FakeCloud::redirect_state(sent[0]), login->state);

  // A second start replaces the login; nothing is shared with the first.
  ASSERT_TRUE(f.email("lin@example.com"));
  auto now = f.pending();
  auto* again = std::get_if<EmailLogin>(&*now);
  ASSERT_TRUE(again);
  EXPECT_NE(again->state, login->state);
  // Looks for the first ten characters of the old verifier anywhere in the new one, which is
  // stricter than requiring the two to differ.
  EXPECT_EQ(again->code_verifier.find(login->code_verifier.substr(0, 10)), std::string::npos);
}

// The expected value contains "-" and has no "=" at the end, so it fails for both the standard
// base64 alphabet and padded output.
TEST(CloudEmailLogin, ChallengeIsTheUnpaddedUrlSafeDigest) {
  // The RFC 7636 example pair.
  EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(CloudEmailLogin, AddressRules) {
  // The suffix is 5 bytes, so this is 315 letters and the whole address exactly 320. One more
  // letter in front makes 321 and is refused.
  const std::string local(320 - std::string("@x.cn").size(), 'a');
  struct Case {
    std::string address;
    bool accepted;
  };
  const Case cases[] = {
      {local + "@x.cn", true},             // 320 bytes
      {"  " + local + "@x.cn  ", true},    // 320 after trimming
      {"a" + local + "@x.cn", false},      // 321
      {"lin.example.com", false},
      {"   ", false},
      {"@", true},                         // no other test is made
  };
  for (const auto& c : cases) {
    Fixture f;
    f.cloud.serve_otp();
    // A login of the other kind is pending beforehand, so a refused address can be shown to leave
    // it untouched.
    f.set_pending(WechatLogin{"dt_before"});
    Status s = f.email(c.address);
    EXPECT_EQ(bool(s), c.accepted) << c.address.size() << ": " << error_of(s);
    // The checks below are for refused rows only; an accepted address has already replaced the
    // planted login.
    if (c.accepted) continue;
    EXPECT_EQ(error_of(s), "cloud: 请输入有效邮箱");
    EXPECT_TRUE(f.cloud.requests().empty());
    EXPECT_EQ(std::get<WechatLogin>(*f.pending()).state, "dt_before");
  }
}

TEST(CloudEmailLogin, MissingOrUnusableConfiguration) {
  struct Case {
    Config config;
    const char* text;
    // Shows on which side of storing the login the check lies. Missing settings are caught before,
    // an unparseable URL after.
    bool pending_after;
  };
  // Blank values count as missing, and the URL is looked at first, so with both absent the text
  // names the URL.
  const Case cases[] = {
      {{nullopt, "k"}, "cloud: Supabase URL 未配置", false},
      {{" \t", "k"}, "cloud: Supabase URL 未配置", false},
      {{"https://x.test", nullopt}, "cloud: Supabase publishable key 未配置", false},
      {{"https://x.test", "  "}, "cloud: Supabase publishable key 未配置", false},
      {{nullopt, nullopt}, "cloud: Supabase URL 未配置", false},
      // Checked after the login was stored: it stays pending.
      {{"not a url", "k"}, "cloud: Supabase URL 无效", true},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.use(c.config);
    EXPECT_EQ(error_of(f.email("lin@example.com")), c.text);
    EXPECT_EQ(f.pending().has_value(), c.pending_after) << c.text;
  }
}

// For status 429 the wait comes from the header if it is a usable number of seconds, otherwise
// from the first usable number in the message. With neither, the general limit text is used.
TEST(CloudEmailLogin, RefusalTexts) {
  struct Case {
    unsigned status;
    std::optional<std::string_view> retry_after;
    const char* body;
    const char* text;
  };
  const char* limited = "cloud: 登录邮件发送已触发 Supabase 限流；内置邮件服务最多 2 封/小时，请等待额度恢复或配置自定义 SMTP";
  // " +45\t" is trimmed and read as 45. A date in the header is no number of seconds, so 60 is
  // taken from the message. The twenty nines overflow and are skipped, leaving 12. Under status
  // 422 the header's 30 is ignored.
  const Case cases[] = {
      {429, "30", "", "cloud: 登录邮件发送过于频繁，请 30 秒后重试"},
      {429, " +45\t", "{}", "cloud: 登录邮件发送过于频繁，请 45 秒后重试"},
      {429, "Wed, 21 Oct 2015 07:28:00 GMT", R"({"msg":"For security purposes, you can only request this after 60 seconds."})",
       "cloud: 登录邮件发送过于频繁，请 60 秒后重试"},
      {429, "30\x01", R"({"msg":"wait 7 s"})", "cloud: 登录邮件发送过于频繁，请 7 秒后重试"},  // an unusable header
      {429, nullopt, R"({"message":"99999999999999999999 then 12"})", "cloud: 登录邮件发送过于频繁，请 12 秒后重试"},
      {429, "-5", R"({"msg":"too many"})", limited},
      {429, nullopt, "", limited},
      {400, nullopt, R"({"msg":"Unable to validate email address"})",
       "cloud: 发送登录邮件失败（HTTP 400 Bad Request：Unable to validate email address）"},
      {400, nullopt, "", "cloud: 发送登录邮件失败（HTTP 400 Bad Request）"},
      {422, "30", R"({"error_description":"Signups not allowed"})",
       "cloud: 发送登录邮件失败（HTTP 422 Unprocessable Content：Signups not allowed）"},
      {599, nullopt, "", "cloud: 发送登录邮件失败（HTTP <unknown status code>）"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(email_login_failure(c.status, c.retry_after, c.body).display(), c.text) << c.status << " " << c.body;
}

// The login is stored before the request is sent, so any failure, from a refusal to a dead
// connection, leaves the new login pending and the old one gone.
TEST(CloudEmailLogin, AFailingSendLeavesTheNewLoginPending) {
  struct Case {
    HttpResponse reply;
    const char* text;
  };
  // The first row also shows that the Retry-After header gets from the real response into the
  // text.
  const Case cases[] = {
      {{.status = 429, .headers = {{"Retry-After", "30"}}}, "cloud: 登录邮件发送过于频繁，请 30 秒后重试"},
      {{.status = 400, .body = R"({"msg":"bad address"})"}, "cloud: 发送登录邮件失败（HTTP 400 Bad Request：bad address）"},
      {{.status = 500}, "cloud: 发送登录邮件失败（HTTP 500 Internal Server Error）"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.cloud.serve_otp({c.reply});
    f.set_pending(EmailLogin{"OLD", "OLDVERIFIER"});
    EXPECT_EQ(error_of(f.email("lin@example.com")), c.text);
    auto now = f.pending();
    auto* login = std::get_if<EmailLogin>(&*now);
    ASSERT_TRUE(login);
    // Compares with the state in the request that went out, so the stored login is the one a
    // delivered link would carry.
    EXPECT_EQ(login->state, FakeCloud::redirect_state(f.cloud.requests_to(FakeCloud::kOtpPath).at(0)));
  }
  // Nobody answers.
  Fixture f;
  f.use({"https://127.0.0.1:1", "k"});
  Status s = f.email("lin@example.com");
  // Only the beginning is fixed; what follows is the transport's own error. No HTTP status appears
  // because there was no response.
  EXPECT_TRUE(error_of(s).starts_with("cloud: 发送登录邮件失败: ")) << error_of(s);
  EXPECT_TRUE(std::holds_alternative<EmailLogin>(*f.pending()));
}

// ---- WeChat -----------------------------------------------------------------

TEST(CloudWechatLogin, WithoutACloudNothingIsSentAndThePendingLoginStays) {
  // Unlike the mail login, WeChat gives the URL text even when only the key is missing. It also
  // checks before storing, so the planted login survives.
  for (Config c : {Config{nullopt, nullopt}, Config{"https://x.test", nullopt}, Config{"  ", "k"}}) {
    Fixture f;
    f.use(c);
    f.set_pending(EmailLogin{"S", "V"});
    EXPECT_EQ(error_of(f.wechat()), "cloud: Supabase URL 未配置");
    EXPECT_EQ(std::get<EmailLogin>(*f.pending()).state, "S");
    // The exchange has the same guard as the start and fails without contacting anything.
    auto ex = testing::run(f.rt, exchange_wechat_code(*f.auth, "c", "s"));
    EXPECT_EQ(error_of(ex), "cloud: Supabase URL 未配置");
  }
}

TEST(CloudWechatLogin, StartOnTheWire) {
  Fixture f;
  // No exchange replies are needed, as this test only starts a login.
  f.cloud.serve_wechat_login({});
  f.set_pending(EmailLogin{"S", "V"});
  auto url = f.wechat();
  ASSERT_TRUE(url) << error_of(url);
  auto now = f.pending();
  auto* login = std::get_if<WechatLogin>(&*now);
  ASSERT_TRUE(login);
  // The prefix "dt_" takes 3 characters and the ULID 26, which makes 29.
  ASSERT_EQ(login->state.size(), 29u);
  EXPECT_TRUE(login->state.starts_with("dt_"));
  EXPECT_TRUE(base::ids::is_ulid(login->state.substr(3)));
  // The fake cloud puts the state it received into the address, so this also shows that the state
  // sent is the state stored.
  EXPECT_EQ(*url, "https://open.weixin.qq.com/connect/qrconnect?state=" + login->state);
  auto sent = f.cloud.requests_to(FakeCloud::function_path("wechat-login"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].target, "/functions/v1/wechat-login?forceFunctionRegion=ap-northeast-1&state=" + login->state);
  EXPECT_EQ(sent[0].header("apikey"), FakeCloud::kPublishableKey);
  EXPECT_EQ(sent[0].header("authorization"), nullopt);
  EXPECT_EQ(sent[0].body, "");
}

TEST(CloudWechatLogin, StartReplies) {
  struct Case {
    HttpResponse reply;
    std::string want;  // the URL, or the error text
  };
  // Blanks are trimmed only to test for emptiness; the address itself is returned unchanged, and
  // unknown fields are ignored. Parse errors give the column: the duplicate name ends at 36, and
  // the stray x is the 23rd character. Status 503 has its own wording, the other failures share
  // one.
  const Case cases[] = {
      {{.status = 200, .body = R"({"qrconnect_url":"  https://qr.test/a  ","extra":1})"}, "  https://qr.test/a  "},
      {{.status = 200, .body = R"({"qrconnect_url":" \t "})"}, "cloud: 微信登录二维码地址无效"},
      {{.status = 200, .body = R"({"url":"https://qr.test"})"},
       "cloud: 解析微信登录响应失败: missing field `qrconnect_url` at line 1 column 25"},
      {{.status = 200, .body = R"({"qrconnect_url":"a","qrconnect_url":"b"})"},
       "cloud: 解析微信登录响应失败: duplicate field `qrconnect_url` at line 1 column 36"},
      {{.status = 200, .body = R"({"qrconnect_url":"a"} x)"},
       "cloud: 解析微信登录响应失败: trailing characters at line 1 column 23"},
      {{.status = 503, .body = R"({"error":{"message":"  关闭  "}})"},
       "cloud: 微信登录暂未开放（HTTP 503 Service Unavailable：关闭）"},
      {{.status = 500}, "cloud: 微信登录暂时不可用（HTTP 500 Internal Server Error）"},
      {{.status = 404, .body = R"({"msg":"no such function"})"},
       "cloud: 微信登录暂时不可用（HTTP 404 Not Found：no such function）"},
  };
  for (const auto& c : cases) {
    Fixture f;
    // Scripted directly on the GET route so that each row controls the raw reply to the start.
    f.cloud.script("GET", FakeCloud::function_path("wechat-login"), {c.reply});
    auto r = f.wechat();
    EXPECT_EQ(r ? *r : error_of(r), c.want) << c.reply.body;
    // Pending from before the request, whatever its answer.
    EXPECT_TRUE(std::holds_alternative<WechatLogin>(*f.pending()));
  }
}

// A string in error.message decides the result, even a blank one: that gives nullopt and msg is
// not tried. If error is no object, or its message is no string, the top-level msg or message is
// used. A body that is not JSON gives nullopt.
TEST(CloudWechatLogin, ErrorBodies) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"error":{"message":" 二维码过期 "},"msg":"m"})", "二维码过期"},
      {R"({"error":{"message":"   "},"msg":"m"})", nullopt},
      {R"({"error":"invalid_state","msg":" 状态无效 "})", "状态无效"},
      {R"({"error":{"message":5},"message":"m"})", "m"},
      {R"({"error":{"code":1}})", nullopt},
      {"<html>502</html>", nullopt},
      {"", nullopt},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(wechat_error_message(body), want) << body;
}

TEST(CloudWechatLogin, Exchange) {
  Fixture f;
  // One reply for each exchange, used in this order: the first for the call checked in detail, the
  // other three for the loop at the end.
  f.cloud.script_function("wechat-login",
                          {FakeCloud::token_reply("at-wx", "rt-wx", 3600),
                           {.status = 200, .body = "{}"},
                           {.status = 401, .body = R"({"error":{"message":"code 已使用"}})"},
                           {.status = 502}});
  auto ok = testing::run(f.rt, exchange_wechat_code(*f.auth, "wx-code", "dt_S"));
  ASSERT_TRUE(ok) << error_of(ok);
  EXPECT_EQ(ok->access_token, "at-wx");
  auto sent = f.cloud.requests_to(FakeCloud::function_path("wechat-login")).at(0);
  // The start puts the state in the query; the exchange sends it in the body next to the code, so
  // the target ends after the region.
  EXPECT_EQ(sent.target, "/functions/v1/wechat-login?forceFunctionRegion=ap-northeast-1");
  EXPECT_EQ(sent.body, R"({"code":"wx-code","state":"dt_S"})");
  EXPECT_EQ(sent.header("apikey"), FakeCloud::kPublishableKey);
  EXPECT_EQ(sent.header("authorization"), nullopt);
  // Must stay in the order of the scripted replies. The first belongs to "{}", where the missing
  // field is noticed at the closing brace in column 2.
  const char* texts[] = {"cloud: 解析微信登录响应失败: missing field `access_token` at line 1 column 2",
                         "cloud: 微信登录失败（HTTP 401 Unauthorized：code 已使用）",
                         "cloud: 微信登录失败（HTTP 502 Bad Gateway）"};
  for (const char* want : texts) EXPECT_EQ(error_of(testing::run(f.rt, exchange_wechat_code(*f.auth, "c", "s"))), want);
}

}  // namespace
}  // namespace lumenarch::cloud::auth
