// The QVM client against a plain-HTTP loopback server standing in for the
// service: addresses, the login link and its cookies, the call envelope
// with its legacy form, failures, the session choice and image parts.
#include "commands/agents/agent_qv_client.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/ids.hpp"
#include "commands/agents/agent_exchange.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "shell/asio_runtime.hpp"
#include "support/http_server.hpp"
#include "support/images.hpp"
#include "support/test_support.hpp"

namespace lumenarch::commands::agent_qv {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using lumenarch::testing::HttpRequest;
using lumenarch::testing::HttpResponse;
using lumenarch::testing::LoopbackServer;
using lumenarch::testing::RefusedPort;
using lumenarch::testing::ScopedEnv;
using lumenarch::testing::TempDir;
using lumenarch::testing::write_file;

// Lets a plain test body run a coroutine: the operation is spawned on the runtime's threads while
// the test thread blocks on a future for its result.
template <class T>
T await(shell::Runtime& rt, asio::awaitable<T> op) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  // The lambda captures nothing and takes the operation and the promise as parameters. Parameters
  // are moved into the coroutine frame, while captures would live in the lambda object, which is
  // gone at the end of this statement even if the coroutine is still suspended.
  shell::spawn_task(rt, [](asio::awaitable<T> op, std::shared_ptr<std::promise<T>> p) -> asio::awaitable<void> {
    p->set_value(co_await std::move(op));
  }(std::move(op), p));
  EXPECT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  return f.get();
}

// A body that does not parse marks the test as failed but yields a null value, so the caller's
// lookups can go on without dereferencing an empty result.
json::Value body_of(const HttpRequest& r) {
  auto v = json::parse(r.body);
  EXPECT_TRUE(v) << r.body;
  return v ? *v : json::Value();
}

// Wraps raw JSON text in the success envelope that `reply_outcome` unpacks. The argument must be
// valid JSON in itself, such as `null` or `{}`.
HttpResponse ok(const std::string& value_json) {
  return {.status = 200, .body = R"({"result":{"ok":true,"value":)" + value_json + "}}"};
}

// A checkout in a temporary folder, and the service's address.
struct Service {
  // Members are initialised in the order written and several use the ones above them: `src` needs
  // the folder, `base` the running server, `url_env` the finished `base`. Reordering them would
  // read members not yet built. Destruction runs backwards, so the runtime goes before the server
  // and the folder goes last.
  TempDir checkout;
  fs::path src = checkout / "apps/desktop/src";
  // The comma expression creates the source folder first and then yields its name, so the variable
  // never points at a folder that is not there.
  ScopedEnv source_env{"LUMENARCH_BACKEND_SOURCE_DIR", (fs::create_directories(src), src.c_str())};
  LoopbackServer server;
  std::string base = server.url("");
  ScopedEnv url_env{"LUMENARCH_QVM_WEB_URL", base.c_str()};
  shell::Runtime rt{2, 2};
  // Built by the same function that makes checkout paths comparable, so links in the temporary
  // path are resolved. The routes put this text into `cwd`, which must match for a session to be
  // found.
  std::string key = checkout_key_path(checkout.path());

  // The client finds this file through the source folder variable, three levels up from `src`.
  // Tests that do not call this run without a login.
  void login_link(const std::string& text) { write_file(checkout / ".agent-z/qvm-web-auth-url.txt", text); }
  // One ordinary session of this checkout, and the prompt accepted.
  void plain_service() {
    // Only the dotted addresses are routed. The client tries them first, so an ordinary delivery
    // makes two calls and never needs the legacy form.
    server.route("POST", "/api/session.list",
                 ok(R"({"items":[{"sessionId":"s1","cwd":")" + key + R"(","updatedAt":5,)"
                    R"("projections":{"values":{"title":"My chat"}}}]})"));
    server.route("POST", "/api/session.prompt", ok("null"));
  }
  // Blocks until the delivery has ended, so the recorded requests can be examined straight
  // afterwards.
  DeliveryOutcome deliver(const AgentQvDelivery& record, bool parts = false) {
    return await(rt, qvm_deliver(record, key, parts));
  }
  // Returned by value: a list taken earlier does not grow when a later delivery adds requests.
  std::vector<HttpRequest> calls() const { return server.requests(); }
};

// Leaves `target_session_id` unset, which makes the delivery choose a session from the list. Tests
// for a card set that field afterwards, and the delivery then creates the session instead.
AgentQvDelivery chat(std::string message, std::vector<AgentQvImage> images = {}) {
  AgentQvDelivery d;
  d.message = std::move(message);
  // Copies from the member, because the `message` parameter has already been moved from.
  d.text = d.message;
  d.images = std::move(images);
  return d;
}

TEST(QvmClient, DefaultAddressAndBaseForms) {
  {
    // A null value removes the variable for this block, so an address set in the developer's own
    // environment cannot hide the default.
    ScopedEnv unset("LUMENARCH_QVM_WEB_URL", nullptr);
    EXPECT_EQ(qvm_base_address(), "http://127.0.0.1:3080");
  }
  struct Case {
    std::string name, address, result;
  };
  const std::string bad = "本机 QVM 地址须为不含凭据或路径的 HTTP(S) 地址";
  // Text that cannot be parsed as a URL has its own message; a URL with a forbidden part gets the
  // shared one. The accepted form drops the trailing slash, so a path starting with "/" can be
  // appended without doubling it.
  const std::vector<Case> cases = {
      {"the default", "http://127.0.0.1:3080", "http://127.0.0.1:3080"},
      {"a trailing slash", "http://127.0.0.1:3080/", "http://127.0.0.1:3080"},
      {"https", "https://localhost:8443", "https://localhost:8443"},
      {"a path", "http://127.0.0.1:3080/qvm", bad},
      {"a query", "http://127.0.0.1:3080/?a=1", bad},
      {"a fragment", "http://127.0.0.1:3080/#x", bad},
      {"a user name", "http://me@127.0.0.1:3080", bad},
      {"a password", "http://me:pw@127.0.0.1:3080", bad},
      {"ftp", "ftp://127.0.0.1:3080", bad},
      {"not a URL", "127.0.0.1 3080", "本机 QVM 地址无效"},
  };
  for (const auto& c : cases) {
    auto b = parse_qvm_base(c.address);
    // Folds success and failure into one string, so each row of the table needs a single expected
    // column.
    EXPECT_EQ(b ? b->text : b.error(), c.result) << c.name;
  }
}

TEST(QvmClient, LoginLinkRules) {
  const QvmBase base = *parse_qvm_base("http://127.0.0.1:3080");
  const std::string bad = "QVM 登录链接须为同一本机服务的完整 /?token=… 链接";
  struct Case {
    std::string name, link, result;
  };
  const std::vector<Case> cases = {
      {"the printed link, trimmed", "  http://127.0.0.1:3080/?token=abc%20d\n", "http://127.0.0.1:3080/?token=abc%20d"},
      {"another host name for the same machine", "http://localhost:3080/?token=abc", bad},
      {"another port", "http://127.0.0.1:3081/?token=abc", bad},
      {"another scheme", "https://127.0.0.1:3080/?token=abc", bad},
      {"a second pair", "http://127.0.0.1:3080/?token=abc&x=1", bad},
      {"an empty token", "http://127.0.0.1:3080/?token=", bad},
      {"no token", "http://127.0.0.1:3080/", bad},
      {"a fragment", "http://127.0.0.1:3080/?token=abc#f", bad},
      {"a path", "http://127.0.0.1:3080/login?token=abc", bad},
      {"a user", "http://u@127.0.0.1:3080/?token=abc", bad},
      {"not a link", "token abc", "QVM 登录链接格式无效"},
  };
  for (const auto& c : cases) {
    auto r = check_login_link(c.link, base);
    EXPECT_EQ(r ? *r : r.error(), c.result) << c.name;
  }
  // Here the link matches its base in scheme, host and port, so only the loopback rule is left to
  // refuse it. `parse_qvm_base` itself accepts a remote host, so that rule belongs to the login
  // link check.
  const QvmBase remote = *parse_qvm_base("http://example.test:3080");
  EXPECT_EQ(check_login_link("http://example.test:3080/?token=a", remote).error(), bad) << "not loopback";
}

TEST(QvmClient, QueryEntriesAreFormDecoded) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(collect_entries(std::nullopt), Pairs{});
  EXPECT_EQ(collect_entries(""), Pairs{});
  // A plus becomes a space before percent escapes are decoded, so `a+b%2Bc` gives `a b+c`; the
  // other order would turn both into spaces. The empty piece between `&&` is dropped, a key
  // without `=` gets an empty value, and the invalid escape `%zz` stays as it is.
  EXPECT_EQ(collect_entries("token=a+b%2Bc&&x&y=%zz"),
            (Pairs{{"token", "a b+c"}, {"x", ""}, {"y", "%zz"}}));
}

TEST(QvmClient, CallsGoToTheBaseWithoutCookiesWhenThereIsNoLink) {
  Service s;
  s.plain_service();
  // The spaces around the message are there to be trimmed: the prompt sent must read `[Agent QV]
  // hello`, as the payload check at the end shows.
  const DeliveryOutcome out = s.deliver(chat("  hello  "));
  ASSERT_TRUE(out.delivered) << out.failure.value_or("");
  EXPECT_EQ(out.session_id, "s1");
  EXPECT_EQ(out.session_title, "My chat");
  const auto calls = s.calls();
  // One list and one prompt. A larger count would mean a login attempt without a link, or a legacy
  // retry after a call that had succeeded.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].target, "/api/session.list");
  EXPECT_EQ(calls[1].target, "/api/session.prompt");
  for (const auto& c : calls) {
    EXPECT_EQ(c.method, "POST");
    EXPECT_FALSE(c.header("cookie"));
    const json::Value env = body_of(c);
    EXPECT_EQ(env["type"].as_string(), "client-request");
    const std::string rpc = env["rpcId"].as_string();
    // The prefix is nine bytes, hence `substr(9)`. The prefix test has to come first: `&&` stops
    // there on a mismatch, while `substr` on a shorter id would throw.
    EXPECT_TRUE(rpc.starts_with("agent-qv-") && base::ids::is_ulid(rpc.substr(9))) << rpc;
  }
  EXPECT_NE(body_of(calls[0])["rpcId"], body_of(calls[1])["rpcId"]) << "one id per call";
  // A base with a trailing "/" calls the same addresses.
  const std::string slashed = s.base + "/";
  // Overrides the address set by `Service` until the end of the test. It is declared later and so
  // destroyed earlier, which puts the two settings back in the right order.
  ScopedEnv url("LUMENARCH_QVM_WEB_URL", slashed.c_str());
  ASSERT_TRUE(s.deliver(chat("again")).delivered);
  // The second delivery's requests start at index 2 of a fresh list; `calls` still holds the first
  // two and is used again below.
  EXPECT_EQ(s.calls().at(2).target, "/api/session.list");
  EXPECT_EQ(s.calls().at(3).target, "/api/session.prompt");
  EXPECT_EQ(body_of(calls[0])["payload"], json::Value(json::Object{}));
  // Comparing the whole text also rules out extra members, which lookups of single keys would not
  // notice.
  EXPECT_EQ(json::to_string(body_of(calls[1])["payload"]),
            R"({"content":[{"text":"[Agent QV] hello","type":"text"}],"mode":"queue","sessionId":"s1"})");
}

TEST(QvmClient, LoginCookiesAreCollectedAndJoined) {
  Service s;
  s.plain_service();
  s.login_link(s.base + "/?token=t0k");
  // Each header tests one rule. Attributes after the first `;` are cut, a name without the
  // `qvm-auth-` prefix is ignored, the lower-case header name still counts, and `qvm-auth-c` is
  // dropped for having no `=`. The 303 is the expected answer and its `Location` must not be
  // followed.
  s.server.route("GET", "/", HttpResponse{.status = 303,
                                          .headers = {{"Set-Cookie", "qvm-auth-a=1; Path=/; HttpOnly"},
                                                      {"Set-Cookie", "other=2"},
                                                      {"set-cookie", "qvm-auth-b=3"},
                                                      {"Set-Cookie", "qvm-auth-c"},
                                                      {"Location", "/"}}});
  const DeliveryOutcome out = s.deliver(chat("hi"));
  ASSERT_TRUE(out.delivered) << out.failure.value_or("");
  const auto calls = s.calls();
  // One login, one list, one prompt. Following the redirect would show up here as a fourth
  // request.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].method, "GET");
  EXPECT_EQ(calls[0].target, "/?token=t0k");
  // Starts at 1 because request 0 is the login itself. The same joined cookies must go with the
  // list and with the prompt.
  for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i].header("cookie"), "qvm-auth-a=1; qvm-auth-b=3");
}

TEST(QvmClient, LoginFailures) {
  struct Case {
    std::string name;
    std::optional<HttpResponse> login;  // none: the link names a closed port
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"a 200 answer", HttpResponse{.status = 200, .body = "<html>"},
       "QVM 登录链接失效，请将当前 qvm web 打印的完整链接更新到 .agent-z/qvm-web-auth-url.txt"},
      {"a 303 without qvm-auth cookies", HttpResponse{.status = 303, .headers = {{"Set-Cookie", "session=1"}}},
       "QVM 登录未返回认证 Cookie"},
  };
  for (const auto& c : cases) {
    // A new service for each case, so the request count below starts from zero.
    Service s;
    // The later calls are routed although they must not happen. A client that went on after a
    // failed login would deliver successfully and be caught by the checks below.
    s.plain_service();
    s.login_link(s.base + "/?token=t");
    s.server.route("GET", "/", *c.login);
    const DeliveryOutcome out = s.deliver(chat("hi"));
    EXPECT_FALSE(out.delivered) << c.name;
    EXPECT_EQ(out.failure, c.failure) << c.name;
    EXPECT_EQ(s.calls().size(), 1u) << c.name << ": nothing after the login";
  }
  Service s;
  // `rfind(':')` finds the colon before the port, so the link names the same server through
  // another host name. The refusal therefore comes from the text comparison, not from a wrong
  // port.
  s.login_link("http://localhost" + s.base.substr(s.base.rfind(':')) + "/?token=t");
  EXPECT_EQ(s.deliver(chat("hi")).failure, "QVM 登录链接须为同一本机服务的完整 /?token=… 链接");
  // The link is checked before anything is sent, so a refused link leaves the server without a
  // single request, not even the login.
  EXPECT_TRUE(s.calls().empty());
  fs::remove(s.checkout / ".agent-z/qvm-web-auth-url.txt");
  // A folder in the file's place exists but cannot be read as text. That has to be reported: only
  // an absent file means "no login needed", and treating this one the same way would hide a broken
  // setup.
  fs::create_directories(s.checkout / ".agent-z/qvm-web-auth-url.txt");
  EXPECT_EQ(s.deliver(chat("hi")).failure, "无法读取 .agent-z/qvm-web-auth-url.txt");
}

TEST(QvmClient, LegacyFormOfAllThreeMethods) {
  Service s;
  // Only the slash addresses are routed in this test, so each dotted call gets a 404 and must be
  // repeated in the legacy form. The handler echoes the requested id, because the client stops
  // when the created session has another one.
  s.server.route("POST", "/api/session/create", [&](const HttpRequest& r) {
    const json::Value p = body_of(r)["payload"]["args"]["request"];
    return ok(R"({"sessionId":)" + json::to_string(p["sessionId"]) + "}");
  });
  s.server.route("POST", "/api/session/list",
                 ok(R"({"items":[{"sessionId":"s1","cwd":")" + s.key + R"("}]})"));
  s.server.route("POST", "/api/session/prompt", ok("{}"));
  AgentQvDelivery card = chat("card");
  // A set target makes the delivery create exactly this session and skip the list, so the card's
  // targets below start with `session.create`.
  card.target_session_id = "session-lumenarch-" + std::string(64, 'a');
  const DeliveryOutcome card_out = s.deliver(card);
  ASSERT_TRUE(card_out.delivered) << card_out.failure.value_or("");
  EXPECT_EQ(card_out.session_title, "本卡独立会话");
  ASSERT_TRUE(s.deliver(chat("chat")).delivered);

  const auto calls = s.calls();
  std::vector<std::string> targets;
  for (const auto& c : calls) targets.push_back(c.target);
  // Each call tries the dotted address first, even after earlier ones fell back: the chat's prompt
  // at index 6 is dotted again. So odd indexes are legacy requests and each even one before them
  // is the attempt it replaces.
  EXPECT_EQ(targets, (std::vector<std::string>{"/api/session.create", "/api/session/create", "/api/session.prompt",
                                               "/api/session/prompt", "/api/session.list", "/api/session/list",
                                               "/api/session.prompt", "/api/session/prompt"}));
  // The same envelope and rpc id, the legacy method and the wrapped payload.
  const json::Value first = body_of(calls[0]), legacy = body_of(calls[1]);
  // Both attempts are one call to the service, so they share the rpc id; only the method name and
  // the wrapping of the payload change.
  EXPECT_EQ(legacy["rpcId"], first["rpcId"]);
  EXPECT_EQ(legacy["method"].as_string(), "session/create");
  EXPECT_EQ(json::to_string(legacy["payload"]),
            R"({"args":{"request":{"cwd":")" + s.key + R"(","sessionId":"session-lumenarch-)" + std::string(64, 'a') +
                R"("}}})");
  // The list wraps its arguments in `_request`, with an underscore, unlike create and prompt,
  // which use `request`.
  EXPECT_EQ(json::to_string(body_of(calls[5])["payload"]), R"({"args":{"_request":{}}})");
  // Indexes 3 and 7 are the two legacy prompts, from the card and from the chat.
  for (std::size_t i : {3u, 7u}) {
    const json::Value prompt = body_of(calls[i])["payload"]["args"]["request"];
    const std::string id = prompt["requestId"].as_string();
    EXPECT_EQ(id.size(), 36u);
    // A UUID is grouped 8-4-4-4-12, so the version digit that opens the third group sits at index
    // 8 + 1 + 4 + 1 = 14.
    EXPECT_EQ(id[14], '4') << "a version 4 UUID: " << id;
    EXPECT_EQ(prompt["mode"].as_string(), "queue");
  }
  EXPECT_NE(body_of(calls[3])["payload"]["args"]["request"]["requestId"],
            body_of(calls[7])["payload"]["args"]["request"]["requestId"])
      << "a fresh id per call";
  EXPECT_FALSE(body_of(calls[2])["payload"].find("requestId")) << "the dotted form carries none";
}

TEST(QvmClient, CallFailures) {
  struct Case {
    std::string name;
    HttpResponse list;
    std::string failure;
  };
  // Only the dotted list is routed, so a wrong fallback would show: trying the legacy address
  // after the 502 or the 302 would end in "HTTP 404" instead. A text error keeps its JSON quotes,
  // since the failure is the error's JSON text. An `ok` outside `result` does not count.
  const std::vector<Case> cases = {
      {"401", {.status = 401},
       "本机 QVM 需要认证：请将 qvm web 打印的完整登录链接保存到 .agent-z/qvm-web-auth-url.txt 后重试"},
      {"another status", {.status = 502, .body = "{}"}, "本机 QVM 返回 HTTP 502"},
      {"a redirect is not followed", {.status = 302, .headers = {{"Location", "/api/session/list"}}},
       "本机 QVM 返回 HTTP 302"},
      {"not JSON", {.status = 200, .body = "<html>"}, "解析本机 QVM 响应失败（expected value at line 1 column 1）"},
      {"ok false with a text error", {.status = 200, .body = R"({"result":{"ok":false,"error":"busy"}})"},
       "\"busy\""},
      {"ok at the top level", {.status = 200, .body = R"({"ok":true,"value":{}})"}, "未知错误"},
      {"no items", ok(R"({"sessions":[]})"), ""},
  };
  for (const auto& c : cases) {
    Service s;
    s.server.route("POST", "/api/session.list", c.list);
    const DeliveryOutcome out = s.deliver(chat("hi"));
    EXPECT_FALSE(out.delivered) << c.name;
    // An empty `failure` marks the case whose message contains the checkout path, which differs
    // for each `Service` and is known only here.
    const std::string want = c.failure.empty() ? "未找到 cwd 为本仓库的 QVM 会话（" + s.key + "）" : c.failure;
    EXPECT_EQ(out.failure, want) << c.name;
  }
  // Both forms answered 404: the second is not retried.
  Service s;
  // No route is set on this server, so the list fails in both forms. The two requests counted
  // below show one fallback and then a stop.
  EXPECT_EQ(s.deliver(chat("hi")).failure, "本机 QVM 返回 HTTP 404");
  EXPECT_EQ(s.calls().size(), 2u);
  // Built by hand to reach `qvm_request` directly with a method outside the three that have a
  // legacy form.
  QvmConnection conn{*qvm_client(*parse_qvm_base(s.base)), parse_qvm_base(s.base)->text, std::nullopt};
  EXPECT_EQ(await(s.rt, qvm_request(conn, "session.other", {})).error(), "不支持的 QVM 接口");
  // A card whose session comes back under another id.
  s.server.route("POST", "/api/session.create", ok(R"({"sessionId":"other"})"));
  // The server answers with the id `other`, so the delivery has to stop: going on would put the
  // card's prompt into a conversation that is not its own.
  AgentQvDelivery card = chat("card");
  card.target_session_id = "session-lumenarch-x";
  EXPECT_EQ(s.deliver(card).failure, "QVM 未返回本卡绑定的会话，已停止投递");
}

TEST(QvmClient, TransportFailure) {
  const RefusedPort nobody;
  const std::string closed = nobody.url("");
  Service s;
  // Replaces the address of the service's own server, which is running, with a port that refuses
  // connections.
  ScopedEnv url("LUMENARCH_QVM_WEB_URL", closed.c_str());
  const DeliveryOutcome out = s.deliver(chat("hi"));
  // Stops the test if there is no failure text, because the next line dereferences it.
  ASSERT_TRUE(out.failure);
  // Only the fixed beginning and the closing bracket are compared; the text between them comes
  // from the transport and can differ between systems.
  EXPECT_TRUE(out.failure->starts_with("连接本机 QVM 失败（") && out.failure->ends_with("）")) << *out.failure;
}

TEST(QvmClient, ReplyEnvelope) {
  struct Case {
    std::string name, reply;
    // Each case sets one of the two: a value expects success, and a failure expects an error with
    // that text.
    std::optional<std::string> value, failure;
  };
  // Success needs `ok` to be the boolean true; the string "true" fails. A success without a value
  // gives null, which is not an error. When the reply has no error to quote, or is not an object
  // at all, the general "未知错误" is used.
  const std::vector<Case> cases = {
      {"ok with a value", R"({"result":{"ok":true,"value":{"a":1}}})", R"({"a":1})", std::nullopt},
      {"ok without a value", R"({"result":{"ok":true}})", "null", std::nullopt},
      {"ok as a text is not true", R"({"result":{"ok":"true","value":1}})", std::nullopt, "未知错误"},
      {"an object error as its JSON text", R"({"result":{"ok":false,"error":{"code":7}}})", std::nullopt,
       R"({"code":7})"},
      {"a result that is not an object", R"({"result":[1]})", std::nullopt, "未知错误"},
      {"a reply that is not an object", R"("fine")", std::nullopt, "未知错误"},
  };
  for (const auto& c : cases) {
    auto r = reply_outcome(*json::parse(c.reply));
    if (c.value) {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(json::to_string(*r), *c.value) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.failure) << c.name;
    }
  }
}

TEST(QvmClient, ChatSessionChoice) {
  const std::string here = "/work/repo";
  // `extra` is raw JSON added after the id and the folder. The default `cwd` equals `here`, so a
  // case mentions the folder only when the folder is what it tests.
  auto item = [&](std::string id, std::string extra = "", std::string cwd = "/work/repo") {
    return R"({"sessionId":")" + id + R"(","cwd":")" + cwd + "\"" + (extra.empty() ? "" : "," + extra) + "}";
  };
  struct Case {
    std::string name;
    std::vector<std::string> items;
    std::optional<std::string> chosen;
  };
  // The choice is made in one pass that replaces the best so far only for a newer time, or for an
  // equal time when the later item is running. With times 1, 3, 2 the second replaces the first
  // and the third changes nothing, giving `b`. 18446744073709551615 does not fit a signed 64-bit
  // integer and counts as 0, so it loses to 1. Card sessions are skipped even when newest.
  const std::vector<Case> cases = {
      {"the newest wins", {item("a", R"("updatedAt":1)"), item("b", R"("updatedAt":3)"), item("c", R"("updatedAt":2)")},
       "b"},
      {"a card session is never chosen",
       {item("a", R"("updatedAt":1)"), item("session-lumenarch-f00", R"("updatedAt":9)")}, "a"},
      {"equal times: a running later one replaces", {item("a", R"("updatedAt":4)"),
                                                     item("b", R"("updatedAt":4,"running":true)")}, "b"},
      {"equal times: otherwise the earlier stays", {item("a", R"("updatedAt":4)"), item("b", R"("updatedAt":4)")},
       "a"},
      {"a cwd with a trailing slash matches", {item("a", "", "/work/repo/")}, "a"},
      {"another checkout", {item("a", "", "/work/other")}, std::nullopt},
      {"an origin text skips", {item("a", R"("origin":"cron")")}, std::nullopt},
      {"an origin of another type does not", {item("a", R"("origin":7)")}, "a"},
      {"blank sessions skip", {item("a", R"("blank":true)")}, std::nullopt},
      {"no string id", {R"({"sessionId":5,"cwd":"/work/repo"})"}, std::nullopt},
      {"a time beyond i64 counts 0", {item("a", R"("updatedAt":1)"), item("b", R"("updatedAt":18446744073709551615)")},
       "a"},
      {"a float time counts 0", {item("a", R"("updatedAt":0)"), item("b", R"("updatedAt":5.5,"running":true)")}, "b"},
  };
  for (const auto& c : cases) {
    std::string list = R"({"items":[)";
    for (std::size_t i = 0; i < c.items.size(); ++i) list += (i ? "," : "") + c.items[i];
    auto chosen = choose_chat_session(*json::parse(list + "]}"), here);
    // Reduces the choice to its id, so "none chosen" and a wrong choice are compared in the same
    // way.
    EXPECT_EQ(chosen ? std::optional<std::string>(chosen->id) : std::nullopt, c.chosen) << c.name;
  }
  // The session is still chosen; a title made of spaces is only treated as absent.
  auto titled = choose_chat_session(
      *json::parse(R"({"items":[{"sessionId":"a","cwd":"/work/repo","projections":{"values":{"title":"  "}}}]})"), here);
  ASSERT_TRUE(titled);
  EXPECT_FALSE(titled->title) << "a blank title is none";
}

TEST(QvmClient, PromptTextAndContentParts) {
  TempDir dir;
  const std::string png = lumenarch::testing::images::png(lumenarch::testing::images::scene(2, 2));
  // PNG bytes under a `.jpg` name: the media type must come from the content, and the first part
  // below is expected to be `image/png`.
  write_file(dir / "looks.jpg", png);
  write_file(dir / "a.gif", std::string("GIF89a") + std::string(10, '\0'));
  // The length is given because the text contains NUL bytes, and without it the string would end
  // at the first one. It counts four groups of four: `RIFF`, the size field, `WEBP` and `VP8 `.
  write_file(dir / "a.webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16));
  write_file(dir / "a.jpeg", std::string("\xff\xd8\xff\xe0", 4) + std::string(12, '\0'));
  write_file(dir / "a.bmp", std::string("BM") + std::string(30, '\0'));
  auto image = [&](const std::string& name, std::optional<std::string> label = std::nullopt) {
    return AgentQvImage{(dir / name).string(), std::move(label)};
  };
  // Images are numbered from 1 in list order, and the label's brackets are left out when there is
  // no label. The prompt names the full local paths.
  EXPECT_EQ(prompt_text(chat(" 看看 ", {image("looks.jpg", "封面"), image("a.gif")})),
            "[Agent QV] 看看\n\n参考图1（封面）：" + (dir / "looks.jpg").string() + "\n\n参考图2：" +
                (dir / "a.gif").string());

  auto parts = content_parts({image("looks.jpg", "封面"), image("a.gif"), image("a.webp"), image("a.jpeg")});
  ASSERT_TRUE(parts) << parts.error();
  ASSERT_EQ(parts->size(), 4u);
  EXPECT_EQ(json::to_string((*parts)[0]), R"({"data":")" + base::base64::encode(png) +
                                              R"(","mediaType":"image/png","name":"封面","type":"image"})");
  EXPECT_EQ((*parts)[1]["mediaType"].as_string(), "image/gif");
  // An image without a label reads back with a null name, not with its file name in place of the
  // label.
  EXPECT_EQ((*parts)[1]["name"], json::Value());
  EXPECT_EQ((*parts)[2]["mediaType"].as_string(), "image/webp");
  EXPECT_EQ((*parts)[3]["mediaType"].as_string(), "image/jpeg");

  // Sizes by sparse files: only the metadata and the head are read before a refusal.
  auto sized = [&](const std::string& name, std::uintmax_t size) {
    // Writing the PNG first keeps its signature at the head when the file grows, so a large file
    // is still recognised as an image. Shrinking to one byte cuts the signature too.
    write_file(dir / name, png);
    fs::resize_file(dir / name, size);
    return image(name);
  };
  const std::string too_big = "Agent 图片单张不能超过 20 MB，合计不能超过 64 MB";
  // Four times 16 MiB is 67108864 bytes, exactly the 64 MiB total, while each file stays under the
  // 20 MiB limit for one image.
  const std::uintmax_t mib16 = 16u << 20;
  struct Case {
    std::string name;
    std::vector<AgentQvImage> images;
    std::string error;  // empty: accepted
  };
  // The limits are inclusive and count in units of 1024: 20971520 bytes pass and one more is
  // refused. The one-byte fifth file is no longer a PNG, yet the expected error is the size one,
  // so the total is checked before the type. That case reuses the four files that the case before
  // it created.
  const std::vector<Case> cases = {
      {"exactly 20 MiB", {sized("max.png", 20971520)}, ""},
      {"20 MiB and a byte", {sized("over.png", 20971521)}, too_big},
      {"four of 16 MiB", {sized("q1.png", mib16), sized("q2.png", mib16), sized("q3.png", mib16), sized("q4.png", mib16)},
       ""},
      {"a fifth of one byte more",
       {image("q1.png"), image("q2.png"), image("q3.png"), image("q4.png"), sized("tiny.png", 1)}, too_big},
      {"a relative path", {AgentQvImage{"a.png", std::nullopt}}, "Agent 图片须为本机绝对路径"},
      {"a missing file", {image("gone.png")}, "Agent 输入图片已不可用"},
      {"a folder", {AgentQvImage{dir.path().string(), std::nullopt}}, "读取 Agent 输入图片失败"},
      {"a BMP", {image("a.bmp")}, "Agent 图片附件仅支持 PNG、JPEG、WebP 或 GIF"},
      {"the first failure ends the list", {image("gone.png"), AgentQvImage{"rel.png", std::nullopt}},
       "Agent 输入图片已不可用"},
  };
  for (const auto& c : cases) {
    auto r = content_parts(c.images);
    // The accepted cases check only that the list passes; the content of the parts was compared
    // above with small files.
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace lumenarch::commands::agent_qv
