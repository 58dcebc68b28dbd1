// The sign-in callback: URL and parameter checks, the pending login of both
// kinds, and the exchanges against the fake cloud.
#include "cloud/auth_callback.hpp"

#include <gtest/gtest.h>

#include "cloud/auth_login.hpp"
#include "cloud/run_task.hpp"
#include "shell/credential_store.hpp"
#include "support/fake_cloud.hpp"
#include "support/test_app.hpp"
#include "support/test_support.hpp"

namespace lumenarch::cloud::auth {
namespace {

using lumenarch::testing::FakeCloud;
using lumenarch::testing::HttpResponse;
using lumenarch::testing::ScopedEnv;
using lumenarch::testing::TestCa;
using std::nullopt;

// The nickname comes back as display_name in the snapshot and in the auth-changed event. There is
// no avatar entry, which is why that event carries a null avatar_url.
constexpr const char* kUser = R"({"id":"u-1","email":"lin@example.com","user_metadata":{"nickname":"小林"}})";
// Reported when a callback passes the URL checks but no login is pending. That covers both a login
// never started and one already used up by a failed exchange.
const std::string kExpired = "cloud: 登录请求已过期，请重新发起";
const std::string kWxExpired = "cloud: 微信登录请求已过期，请重新发起";

// Member order matters. The CA must exist before the environment variable and the fake cloud that
// use it, and the store before the client built on it. Member initialisers run before the
// constructor body, so the variable is set by the time the client is created.
struct Fixture {
  TestCa ca;
  ScopedEnv trust{"LUMENARCH_TEST_CA_FILE", ca.ca_file().c_str()};
  FakeCloud cloud{ca};
  shell::Runtime rt{2, 1};
  shell::RecordingCredentialStore store;
  // Shared rather than unique because TheOutcomeIsAnEvent also hands this client to the
  // application state.
  std::shared_ptr<AuthClient> auth;

  // EXPECT is used because gtest's ASSERT macros return from the enclosing function and cannot be
  // used in a constructor.
  Fixture() {
    auto c = client::CloudClient::create({cloud.base_url(), FakeCloud::kPublishableKey});
    EXPECT_TRUE(c);
    auth = std::make_shared<AuthClient>(std::move(*c), store);
    cloud.serve_otp();
    // The mail and WeChat replies carry different tokens, so a test can tell from the session or
    // the store which exchange produced the sign-in.
    cloud.serve_pkce({FakeCloud::token_reply("at-mail", "rt-mail", 3600, kUser)});
    cloud.serve_wechat_login({FakeCloud::token_reply("at-wx", "rt-wx", 3600, kUser)});
  }
  // Runs a real start against the fake cloud and reads the generated state back, since a callback
  // URL must repeat it. std::get throws if the pending login is of the other kind.
  std::string email_state() {
    EXPECT_TRUE(testing::run(rt, start_email_login(*auth, "lin@example.com")));
    return std::get<EmailLogin>(*pending()).state;
  }
  std::string wechat_state() {
    EXPECT_TRUE(testing::run(rt, start_wechat_login(*auth)));
    return std::get<WechatLogin>(*pending()).state;
  }
  // The flag says which kind of callback the caller expects. It is independent of the URL, so a
  // test can pair a mail URL with a WeChat expectation.
  Result<AuthSnapshot> complete(const std::string& url, bool wechat) {
    return testing::run(rt, complete_callback(*auth, url, wechat));
  }
  // Folds success and failure into one string, so a table row needs only one expected text for
  // either.
  std::string outcome(const std::string& url, bool wechat) {
    auto r = complete(url, wechat);
    return r ? (r->logged_in ? "<signed in>" : "<signed out>") : r.error().display();
  }
  // Returns a copy made under the lock, so assertions can look at it after the lock is gone and
  // after the client has changed its own slot.
  std::optional<PendingLogin> pending() {
    std::lock_guard lock(auth->pending_login_mutex());
    return auth->pending_login();
  }
  std::size_t tokens() const { return cloud.requests_to(FakeCloud::kTokenPath).size(); }
  // Counts only POSTs because starting a WeChat login sends a GET to the same function path. One
  // start and one completion leave two requests there but give 1 here.
  std::size_t exchanges() const {
    std::size_t n = 0;
    for (auto& r : cloud.requests_to(FakeCloud::function_path("wechat-login"))) n += r.method == "POST";
    return n;
  }
};

// Within the query the last duplicate wins, within the fragment the first does, and a query value
// beats a fragment value of the same name. In effect the fragment only fills in names that are
// still absent.
TEST(CloudCallback, Parameters) {
  struct Case {
    const char* url;
    CallbackParams want;
  };
  // An empty query value still counts as present: "?code=#code=f" gives an empty code, not "f". A
  // malformed escape such as %zz stays literal, the empty piece between two ampersands is dropped,
  // and a name without "=" gets an empty value.
  const Case cases[] = {
      {"lumenarch://auth/callback?code=a%20b+c&state=s", {{"code", "a b c"}, {"state", "s"}}},
      {"lumenarch://auth/callback?state=1&state=2", {{"state", "2"}}},
      {"lumenarch://auth/callback?code=q#code=f&error=access_denied", {{"code", "q"}, {"error", "access_denied"}}},
      {"lumenarch://auth/callback?code=#code=f", {{"code", ""}}},
      {"lumenarch://auth/callback#a=1&a=2&flag", {{"a", "1"}, {"flag", ""}}},
      {"lumenarch://auth/callback?%zz=%E4%BD%A0&&x", {{"%zz", "你"}, {"x", ""}}},
      {"lumenarch://auth/callback", {}},
  };
  for (const auto& c : cases) {
    auto u = parse_callback_url(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(callback_params(*u), c.want) << c.url;
  }
}

// An error or error_code entry is what makes a callback a failure; a description on its own yields
// nullopt. An empty error value still counts and gives the general text without a code.
TEST(CloudCallback, ErrorParameters) {
  // These texts have no "cloud: " prefix. It appears once the message is wrapped in an error, as
  // the expectations in UrlChecksInOrder show.
  const char* expired = "登录链接已过期或已被使用；请在 Lumenarch 重新发送，并只打开最新一封邮件中的链接";
  // The expiry codes are recognised in either field after trimming and win over access_denied.
  // Matching is case-sensitive, so "Access_Denied" falls through to the general text. A
  // description of only blanks is treated as absent.
  const std::pair<CallbackParams, std::optional<std::string>> cases[] = {
      {{}, nullopt},
      {{{"code", "c"}}, nullopt},
      {{{"error_code", "otp_expired"}, {"error_description", "Email link is invalid"}}, expired},
      {{{"error", " flow_state_expired "}}, expired},
      {{{"error_code", "flow_state_not_found"}, {"error", "access_denied"}}, expired},
      {{{"error", "access_denied"}}, "登录未完成，请重新发送登录链接"},
      {{{"error", "access_denied"}, {"error_description", "  "}}, "登录未完成，请重新发送登录链接"},
      {{{"error", "access_denied"}, {"error_description", " 用户取消 "}}, "登录未完成：用户取消"},
      {{{"error", "Access_Denied"}}, "登录验证失败（Access_Denied），请重新发送登录链接"},
      {{{"error", "server_error"}, {"error_description", "boom"}}, "登录验证失败：boom"},
      {{{"error", ""}}, "登录验证失败，请重新发送登录链接"},
      {{{"error_description", "boom"}}, nullopt},
  };
  for (const auto& [params, want] : cases) EXPECT_EQ(callback_error_message(params), want);
}

// The order is: parse the URL, match the target, look for error parameters, then require a code,
// then a state. The first check that fails decides the text, so a URL lacking both code and state
// complains about the code.
TEST(CloudCallback, UrlChecksInOrder) {
  struct Case {
    std::string url;
    bool wechat;
    std::string text;
  };
  const std::string no_code =
      "cloud: 登录链接没有返回授权码；链接可能已过期、被邮件安全扫描器提前访问，或由邮箱内置浏览器截断。请重新发送并在系统浏览器打开最新链接";
  // The target must match exactly: an extra letter or a trailing slash is refused. Empty code and
  // state values count as missing, and a code in the fragment does not rescue an empty one in the
  // query.
  const Case cases[] = {
      {"lumenarch://auth/callback?code=a b&state=s", false, "cloud: 登录回调 URL 无效"},
      {"lumenarch://wechat/callback?code=a b", true, "cloud: 微信登录回调 URL 无效"},
      {"lumenarch://auth/callbackx?code=c&state=s", false, "cloud: 拒绝非 Lumenarch 登录回调"},
      {"lumenarch://auth/callback/?code=c&state=s", false, "cloud: 拒绝非 Lumenarch 登录回调"},
      {"lumenarch://wechat/callbackz?code=c&state=s", true, "cloud: 拒绝非 Lumenarch 微信登录回调"},
      {"lumenarch://auth/callback?code=c&state=s", true, "cloud: 拒绝非 Lumenarch 微信登录回调"},
      // Error parameters come before the code; the query's win.
      {"lumenarch://auth/callback#error=access_denied", false, "cloud: 登录未完成，请重新发送登录链接"},
      {"lumenarch://auth/callback?error_code=otp_expired&error_description=x#error=access_denied", false,
       "cloud: 登录链接已过期或已被使用；请在 Lumenarch 重新发送，并只打开最新一封邮件中的链接"},
      {"lumenarch://wechat/callback?error=access_denied&error_description=拒绝", true, "cloud: 登录未完成：拒绝"},
      {"lumenarch://auth/callback?state=s", false, no_code},
      {"lumenarch://auth/callback?code=&state=s#code=f", false, no_code},
      {"lumenarch://wechat/callback?state=s", true, "cloud: 微信扫码未完成；请重新发起并完成扫码"},
      {"lumenarch://auth/callback?code=c", false, "cloud: 登录回调缺少 state"},
      {"lumenarch://auth/callback?code=c&state=", false, "cloud: 登录回调缺少 state"},
      {"lumenarch://wechat/callback?code=c", true, "cloud: 微信登录回调缺少 state"},
  };
  for (const auto& c : cases) {
    Fixture f;
    // A mail login is pending even for the WeChat rows. Their texts still concern the URL and not
    // the wrong kind of login, which shows that the URL is checked before the pending login is
    // consulted.
    f.email_state();
    EXPECT_EQ(f.outcome(c.url, c.wechat), c.text) << c.url;
    // A rejected URL must not use up the login, or a stray link could cancel a sign-in in
    // progress.
    EXPECT_TRUE(std::holds_alternative<EmailLogin>(*f.pending())) << c.url;
  }
}

TEST(CloudCallback, EmailSignInCompletesWithThePkceExchange) {
  Fixture f;
  const std::string state = f.email_state();
  // Copied before completing, because a completed exchange clears the pending login and the
  // verifier with it.
  const std::string verifier = std::get<EmailLogin>(*f.pending()).code_verifier;
  auto r = f.complete("lumenarch://auth/callback?state=" + state + "&code=mail-code-1", false);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->logged_in);
  EXPECT_EQ(r->email, "lin@example.com");
  EXPECT_EQ(r->display_name, "小林");
  EXPECT_FALSE(f.pending());
  auto sent = f.cloud.requests_to(FakeCloud::kTokenPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/auth/v1/token?grant_type=pkce");
  // The code comes from the URL but the verifier only from the pending login; it never travels in
  // the link.
  EXPECT_EQ(sent[0].body, R"({"auth_code":"mail-code-1","code_verifier":")" + verifier + "\"}");
  EXPECT_EQ(f.store.entries().at("supabase-refresh-token"), "rt-mail");

  // The same link again while signed in: the snapshot, and nobody asked.
  EXPECT_EQ(f.outcome("lumenarch://auth/callback?state=" + state + "&code=mail-code-1", false), "<signed in>");
  // Still one request. With nothing pending but a session in place, the callback answers with the
  // snapshot instead of the expired error.
  EXPECT_EQ(f.tokens(), 1u);
}

TEST(CloudCallback, WechatSignInCompletesWithTheFunctionExchange) {
  Fixture f;
  const std::string state = f.wechat_state();
  auto r = f.complete("lumenarch://wechat/callback?code=wx-1&state=" + state, true);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->logged_in);
  EXPECT_FALSE(f.pending());
  auto posts = f.cloud.requests_to(FakeCloud::function_path("wechat-login"));
  // The first request on this path is the GET from the start, so the exchange is the last one.
  EXPECT_EQ(posts.back().body, R"({"code":"wx-1","state":")" + state + "\"}");
  EXPECT_EQ(f.auth->session()->access_token, "at-wx");
  EXPECT_EQ(f.outcome("lumenarch://wechat/callback?code=wx-1&state=" + state, true), "<signed in>");
  EXPECT_EQ(f.exchanges(), 1u);
}

// Crosses the kind of callback with what is pending. A mismatch in kind or state leaves the login
// in place and sends nothing; only a full match reaches the exchange.
TEST(CloudCallback, EveryPendingLoginCase) {
  enum class Start { None, Email, Wechat };
  enum class Left { Nothing, Email, Wechat };
  struct Case {
    const char* name;
    Start start;
    bool wechat;
    // In the rows with the wrong kind pending the state is the right one for that login, so the
    // refusal can come only from the kind.
    bool right_state;
    std::string text;
    Left left;
  };
  const Case cases[] = {
      {"mail, nothing pending", Start::None, false, false, kExpired, Left::Nothing},
      {"mail, WeChat pending", Start::Wechat, false, true,
       "cloud: 当前进行中的是微信扫码登录；请完成扫码或重新发起邮箱登录", Left::Wechat},
      {"mail, other state", Start::Email, false, false, "cloud: 登录回调 state 不匹配", Left::Email},
      {"mail, right state", Start::Email, false, true, "<signed in>", Left::Nothing},
      {"WeChat, nothing pending", Start::None, true, false, kWxExpired, Left::Nothing},
      {"WeChat, mail pending", Start::Email, true, true,
       "cloud: 当前进行中的是邮箱登录；请先完成邮件验证或重新发起微信登录", Left::Email},
      {"WeChat, other state", Start::Wechat, true, false, "cloud: 微信登录回调 state 不匹配", Left::Wechat},
      {"WeChat, right state", Start::Wechat, true, true, "<signed in>", Left::Nothing},
  };
  for (const auto& c : cases) {
    Fixture f;
    // Used as it stands only when no login is started; there is then nothing to compare it with.
    std::string state = "dt_unknown";
    if (c.start == Start::Email) state = f.email_state();
    if (c.start == Start::Wechat) state = f.wechat_state();
    if (!c.right_state) state += "X";
    const std::string url = c.wechat ? "lumenarch://wechat/callback?code=c1&state=" + state
                                     : "lumenarch://auth/callback?code=c1&state=" + state;
    EXPECT_EQ(f.outcome(url, c.wechat), c.text) << c.name;
    auto p = f.pending();
    EXPECT_EQ(p.has_value(), c.left != Left::Nothing) << c.name;
    if (c.left == Left::Email) {
      EXPECT_TRUE(std::holds_alternative<EmailLogin>(*p)) << c.name;
    }
    if (c.left == Left::Wechat) {
      EXPECT_TRUE(std::holds_alternative<WechatLogin>(*p)) << c.name;
    }
    const bool exchanged = c.text == "<signed in>";
    // Adds both exchange counters, so a callback sent to the wrong kind of exchange would show up
    // as well.
    EXPECT_EQ(f.tokens() + f.exchanges(), exchanged ? 1u : 0u) << c.name;
    // A refused kind or state can still be completed by the right link.
    if (c.left == Left::Email) {
      const std::string s = std::get<EmailLogin>(*p).state;
      EXPECT_EQ(f.outcome("lumenarch://auth/callback?code=c2&state=" + s, false), "<signed in>") << c.name;
    }
    if (c.left == Left::Wechat) {
      const std::string s = std::get<WechatLogin>(*p).state;
      EXPECT_EQ(f.outcome("lumenarch://wechat/callback?code=c2&state=" + s, true), "<signed in>") << c.name;
    }
  }
}

// Once the exchange has been attempted the login is gone, whatever the answer. A retry of the same
// link finds nothing pending and sends no second request.
TEST(CloudCallback, AFailedExchangeConsumesTheLogin) {
  Fixture f;
  f.cloud.serve_pkce({{.status = 400, .body = R"({"error_code":"flow_state_expired"})"}});
  std::string state = f.email_state();
  const std::string url = "lumenarch://auth/callback?code=c&state=" + state;
  EXPECT_EQ(f.outcome(url, false), "cloud: 登录链接已过期或已被使用，请重新发送登录链接");
  EXPECT_EQ(f.outcome(url, false), kExpired);
  EXPECT_EQ(f.tokens(), 1u);

  // A verifier the cloud never saw a challenge for is refused by it.
  f.email_state();
  {
    // The inner block releases the mutex before f.pending() locks it again below.
    std::lock_guard lock(f.auth->pending_login_mutex());
    // Only the verifier changes. The state still matches, so the callback passes the local checks
    // and the refusal has to come from the exchange.
    std::get<EmailLogin>(*f.auth->pending_login()).code_verifier = "forged";
  }
  // A good reply is scripted on purpose: the failure below can then be due only to the verifier.
  f.cloud.serve_pkce({FakeCloud::token_reply("at", "rt", 3600)});
  state = std::get<EmailLogin>(*f.pending()).state;
  EXPECT_EQ(f.outcome("lumenarch://auth/callback?code=c&state=" + state, false),
            "cloud: 登录链接与本次登录请求不匹配；请重新发送并只打开最新一封邮件中的链接");
  EXPECT_FALSE(f.auth->session());

  f.cloud.serve_wechat_login({{.status = 500, .body = R"({"error":{"message":"内部错误"}})"}});
  state = f.wechat_state();
  EXPECT_EQ(f.outcome("lumenarch://wechat/callback?code=c&state=" + state, true),
            "cloud: 微信登录失败（HTTP 500 Internal Server Error：内部错误）");
  EXPECT_EQ(f.outcome("lumenarch://wechat/callback?code=c&state=" + state, true), kWxExpired);
}

// Wraps a coroutine without a result so that testing::run has a value to return.
boost::asio::awaitable<bool> ended(boost::asio::awaitable<void> work) {
  co_await std::move(work);
  co_return true;
}

// complete_login_callback returns nothing, so success and failure are both observed through the
// events the app emits.
TEST(CloudCallback, TheOutcomeIsAnEvent) {
  lumenarch::testing::TestApp app;
  // No account service yet: the bare text, without the error prefix.
  testing::run(app.runtime(), ended(complete_login_callback(app, "lumenarch://auth/callback?code=c&state=s", false)));
  EXPECT_EQ(app.wait_events(1), std::vector<std::string>{R"(cloud://auth-error "账号服务尚未初始化")"});

  // Created only now, since the first callback above needs an app with no account service
  // registered.
  Fixture f;
  app.state().manage(f.auth);
  testing::run(app.runtime(), ended(complete_login_callback(app, "lumenarch://auth/callback?code=c&state=s", false)));
  const std::string state = f.wechat_state();
  testing::run(app.runtime(), ended(complete_login_callback(app, "lumenarch://wechat/callback?code=c&state=" + state, true)));
  // The list is cumulative: index 0 is the event already checked above, 1 is the mail callback
  // with nothing pending, 2 the WeChat sign-in.
  auto events = app.wait_events(3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1], R"(cloud://auth-error "cloud: 登录请求已过期，请重新发起")");
  // Only the beginning is compared because the expiry time that follows depends on the clock.
  EXPECT_TRUE(events[2].starts_with(R"(cloud://auth-changed {"cloud_available":true,"logged_in":true,"user_id":"u-1",)"
                                    R"("email":"lin@example.com","display_name":"小林","avatar_url":null,)"
                                    R"("access_expires_at":")"))
      << events[2];
}

}  // namespace
}  // namespace lumenarch::cloud::auth
