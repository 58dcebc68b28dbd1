// The cloud wire: configuration, function addresses, authorized headers, the
// texts of a failed send, and redirects that keep the credentials home.
#include "cloud/client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cloud/auth.hpp"
#include "cloud/run_task.hpp"
#include "support/http_server.hpp"
#include "support/test_ca.hpp"
#include "support/test_support.hpp"

namespace lumenarch::cloud::client {
namespace {

using namespace std::chrono_literals;
using lumenarch::testing::HttpResponse;
using lumenarch::testing::LoopbackServer;
using lumenarch::testing::ScopedEnv;
using lumenarch::testing::TestCa;
using std::nullopt;

// Creating a client succeeds even when the address or key is missing; is_configured tells such a
// client apart. The last argument is the limit that holds for requests without one of their own.
CloudClient make(std::optional<std::string> base, std::optional<std::string> key,
                 std::chrono::milliseconds timeout = kRequestTimeout) {
  auto c = CloudClient::create(CloudConfig{std::move(base), std::move(key)}, timeout);
  EXPECT_TRUE(c);
  return *c;
}

// Both values must be more than white space, and the ideographic space U+3000 counts as white
// space too. The address is trimmed and loses its trailing slashes before the function path and
// the fixed region are added, so the first three rows give the same result.
TEST(CloudClient, ConfigurationAndFunctionAddress) {
  struct Case {
    std::optional<std::string> base, key;
    bool configured;
    std::optional<std::string> agent_run;
  };
  const std::string url = "https://x.example/functions/v1/agent-run?forceFunctionRegion=ap-northeast-1";
  const Case cases[] = {
      {"https://x.example", "k", true, url},
      {"https://x.example///", "k", true, url},
      {"  https://x.example/ \t", " k ", true, url},
      {nullopt, "k", false, nullopt},
      {"", "k", false, nullopt},
      {" \u3000", "k", false, nullopt},
      {"https://x.example", nullopt, false, nullopt},
      {"https://x.example", "", false, nullopt},
      {"https://x.example", "  ", false, nullopt},
      {"///", "k", true, nullopt},  // configured, but nothing left of the base
  };
  for (const auto& c : cases) {
    // The two answers are checked apart because they can differ: "///" is not blank and so counts
    // as configured, yet no address can be built from it.
    auto cl = make(c.base, c.key);
    EXPECT_EQ(is_configured(cl), c.configured) << c.base.value_or("<none>") << " / " << c.key.value_or("<none>");
    EXPECT_EQ(function_url(cl, "agent-run"), c.agent_run) << c.base.value_or("<none>");
  }
}

TEST(CloudClient, OriginOfAnAddress) {
  struct Case {
    std::string url;
    std::optional<std::string> origin;
  };
  const Case cases[] = {
      {"https://api.example.com/functions/v1/x?a=1", "https://api.example.com:443"},
      {"HTTPS://API.Example.com:443/y", "https://api.example.com:443"},
      {"https://api.example.com:8443/", "https://api.example.com:8443"},
      {"http://api.example.com/", "http://api.example.com:80"},
      {"https://127.0.0.1:5000/p", "https://127.0.0.1:5000"},
      {"/functions/v1/x", nullopt},
      {"api.example.com/x", nullopt},
      {"file:///etc/passwd", nullopt},
      {"", nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(origin_of(c.url), c.origin) << c.url;
}

TEST(CloudClient, AuthorizeAddsTheKeyAsConfiguredAndTheBearer) {
  struct Case {
    std::optional<std::string> key;
    std::optional<std::string> apikey;  // none: refused
  };
  // Blankness is judged on the trimmed key, but the header carries the key untrimmed, so " key "
  // keeps its spaces.
  const Case cases[] = {{" key ", " key "}, {"k", "k"}, {nullopt, nullopt}, {"", nullopt}, {" ", nullopt}};
  for (const auto& c : cases) {
    net::HttpRequest req;
    req.headers = {{"Content-Type", "application/json"}};
    auto r = authorize(req, make("https://x.example", c.key), "tok");
    if (!c.apikey) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), "cloud: Supabase publishable key 未配置");
      continue;
    }
    ASSERT_TRUE(r);
    // The request's own header has to survive beside the two that are added.
    const net::HttpHeaders want = {{"Content-Type", "application/json"}, {"apikey", *c.apikey},
                                   {"Authorization", "Bearer tok"}};
    EXPECT_EQ(r->headers, want);
  }
}

TEST(CloudClient, BuildConfigTakesTheEnvironmentInATestRun) {
  ScopedEnv base("LUMENARCH_CLOUD_BASE_URL", "https://env.example");
  ScopedEnv key("LUMENARCH_CLOUD_PUBLISHABLE_KEY", "");
  auto c = build_config();
  EXPECT_EQ(c.base_url, "https://env.example");
  EXPECT_EQ(c.publishable_key, nullopt);  // empty is absent
}

// A request without a timeout leaves the client's own limit in force.
net::HttpRequest post(std::string url, std::string body = {},
                      std::optional<std::chrono::milliseconds> timeout = nullopt) {
  net::HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = std::move(body);
  r.timeout = timeout;
  return r;
}

// Binds to port 0, so the system picks a free port, reads the number back and closes the socket.
// Nothing listens there afterwards, and a connection is refused at once instead of timing out.
std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The address holds the port in network byte order, so it has to be turned round before it goes
  // into a URL.
  return ntohs(a.sin_port);
}

TEST(CloudClient, SendErrorTexts) {
  shell::Runtime rt(2, 1);
  TestCa ca;
  ScopedEnv trust("LUMENARCH_TEST_CA_FILE", ca.ca_file().c_str());
  LoopbackServer silent(ca);
  // The answer comes after 3 s, long past the 200 ms limits in the rows, so both of them run into
  // the time-out.
  silent.route("POST", "/slow", HttpResponse{.status = 200, .delay = 3s});
  struct Case {
    const char* name;
    std::string url;
    std::optional<std::chrono::milliseconds> request_limit;
    std::chrono::milliseconds client_limit;
    std::string text;
  };
  // The limit may come from the request or from the client, and the user reads the same text
  // either way. A refused connection gets a text of its own, which points to the network.
  const Case cases[] = {
      {"silent, request limit", silent.url("/slow"), 200ms, kRequestTimeout, "cloud: 上传: 等待云端响应超时，请稍后重试"},
      {"silent, client limit", silent.url("/slow"), nullopt, 200ms, "cloud: 上传: 等待云端响应超时，请稍后重试"},
      {"closed port", "https://127.0.0.1:" + std::to_string(closed_port()) + "/x", nullopt, kRequestTimeout,
       "cloud: 上传: 无法连接 Lumenarch Cloud，请检查网络后重试"},
  };
  for (const auto& c : cases) {
    auto cl = make("https://x.example", "k", c.client_limit);
    auto r = testing::run(rt, send(cl, post(c.url, {}, c.request_limit)));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(auth::send_error("上传", r.error()).display(), c.text) << c.name;
  }
  // An error of no special kind has no friendly text, so its own message is passed on behind the
  // label.
  const net::HttpError other{net::HttpErrorKind::other, "boom"};
  EXPECT_EQ(auth::send_error("上传", other).display(), "cloud: 上传: boom");
}

TEST(CloudClient, RedirectsOnlyToHttpsAndCredentialsStayHome) {
  shell::Runtime rt(2, 1);
  TestCa ca;
  ScopedEnv trust("LUMENARCH_TEST_CA_FILE", ca.ca_file().c_str());
  // Home is the client's own server and away is a second one with the same CA. Plain is given no
  // CA and serves without TLS.
  LoopbackServer home(ca), away(ca), plain;
  away.route("POST", "/there", HttpResponse{.status = 200, .body = "away"});
  away.route("GET", "/seen", HttpResponse{.status = 200, .body = "after 303"});
  plain.route("POST", "/there", HttpResponse{.status = 200, .body = "plain"});
  // The same server under its other name is another host too.
  const std::string away_by_name = "https://localhost:" + std::to_string(away.port());
  // A relative Location is resolved against the address that sent it, so this redirect stays on
  // the same origin.
  home.route("POST", "/same", HttpResponse{.status = 307, .headers = {{"Location", "/final"}}});
  home.route("POST", "/final", HttpResponse{.status = 200, .body = "home"});
  home.route("POST", "/to-away", HttpResponse{.status = 308, .headers = {{"Location", away_by_name + "/there"}}});
  home.route("POST", "/to-303", HttpResponse{.status = 303, .headers = {{"Location", away.url("/seen")}}});
  home.route("POST", "/to-plain", HttpResponse{.status = 307, .headers = {{"Location", plain.url("/there")}}});
  auto cl = make(home.url("/"), "k");

  // Each request starts out with both credentials, so a header missing at the far end was removed
  // while following the redirect.
  auto sent = [&](const std::string& path) {
    auto req = authorize(post(home.url(path), "{}"), cl, "tok");
    return testing::run(rt, send(cl, *req));
  };
  auto same = sent("/same");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->body, "home");
  // The last request is the one to /final, so this shows the credentials on the second hop. The
  // body arrives again too, because 307 keeps method and body.
  EXPECT_EQ(home.requests().back().header("authorization"), "Bearer tok");
  EXPECT_EQ(home.requests().back().header("apikey"), "k");
  EXPECT_EQ(home.requests().back().body, "{}");

  auto moved = sent("/to-away");
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(moved->body, "away");
  // A 308 also keeps method and body, but the host has changed, so neither the bearer nor the key
  // may go along.
  auto at_away = away.requests().back();
  EXPECT_EQ(at_away.method, "POST");
  EXPECT_EQ(at_away.body, "{}");
  EXPECT_EQ(at_away.header("authorization"), nullopt);
  EXPECT_EQ(at_away.header("apikey"), nullopt);

  auto see_other = sent("/to-303");
  ASSERT_TRUE(see_other);
  EXPECT_EQ(see_other->body, "after 303");
  // A 303 asks for the result by GET, so the POST is not repeated at the new address.
  EXPECT_EQ(away.requests().back().method, "GET");
  EXPECT_EQ(away.requests().back().header("authorization"), nullopt);

  // The redirect to plain HTTP has to fail before a connection is used: the request ends with an
  // error, and the plain server has seen nothing.
  auto refused = sent("/to-plain");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, net::HttpErrorKind::other);
  EXPECT_TRUE(plain.requests().empty());
}

}  // namespace
}  // namespace lumenarch::cloud::client
