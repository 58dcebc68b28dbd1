// The Codex setup commands through the bridge with the fake codex: the
// health reasons, the sign-in's events and answers, sign-out refused while a
// sign-in runs, and the cancel of a hanging sign-in.
#include <gtest/gtest.h>

#include <csignal>
#include <future>

#include "codex/fake_codex.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/library_app.hpp"
#include "support/processes.hpp"

namespace lumenarch::e2e {
namespace {

using namespace lumenarch::testing;
using codex::testing::kFakeCodex;
namespace fs = std::filesystem;

// Runs the health, login, logout and cancel commands against a scripted tool and compares their
// answers and events as exact text. Each test writes one script per expected tool call, named by
// call number, then sends commands and reads the tool's log to see what ran. Call numbers go up
// for the life of the fixture, health checks included, so adding a command shifts the script that
// later ones get. Tests with a hanging login use a second connection and wait for its log entry
// before acting.
constexpr std::string_view kNoTool = "未检测到 codex CLI（点「一键安装」自动下载独立版，无需 Node.js）";
constexpr std::string_view kNotSignedIn = "Lumenarch 的 Codex 未登录，请在设置中登录";
constexpr std::string_view kLoginEvent =
    R"({"line":"请在打开的浏览器中登录 ChatGPT…","stage":"login"})";

// Text, not a parsed value, so key order counts. A health problem is a successful call with ok
// false here, unlike a command that fails with an error.
std::string status(bool ok, std::string_view reason) {
  return std::string(R"({"ok":)") + (ok ? "true" : "false") + R"(,"reason":)" +
         json::to_json_string(std::string(reason)) + "}";
}

// A launch whose codex is the fake, its calls scripted per call number.
struct FakeCodexApp {
  // Declared before the app so that its path can go into the environment and the folder outlives
  // the process using it.
  TempDir state;
  LibraryApp app{{"LUMENARCH_CODEX_BINARY=" + kFakeCodex, "FAKE_CODEX_STATE=" + state.path().string(),
                  "FAKE_CODEX_LOG=" + (state.path() / "log").string(), "LUMENARCH_TEST_SETUP_WAIT_MS=1500"}};

  // The file name is the call number, starting at 1. A call without a file gets the fake's default
  // answer.
  void scenario(int call, const std::string& body) const {
    write_file(state.path() / std::to_string(call), body + "\n");
  }
  fs::path profile() const { return app.app_data() / "cli-profiles" / "codex"; }
  fs::path socket() const { return app.app_data().parent_path().parent_path().parent_path() / "b.sock"; }
  // Reads the whole log again each time, so it can be polled. No log means no call yet, and a line
  // that does not parse is skipped.
  std::vector<json::Value> calls() const {
    std::vector<json::Value> out;
    const fs::path log = state.path() / "log";
    if (!fs::exists(log)) return out;
    const std::string text = read_file(log);
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t nl = text.find('\n', start);
      if (nl == std::string::npos) nl = text.size();
      if (auto v = json::parse(std::string_view(text).substr(start, nl - start))) out.push_back(std::move(*v));
      start = nl + 1;
    }
    return out;
  }
  // Counts from 1 like the scenario files, so n must be at least 1. Gives -1 while that call has
  // not been logged.
  pid_t pid_of_call(std::size_t n) const {
    auto c = calls();
    return n <= c.size() ? static_cast<pid_t>(c[n - 1].find("pid")->as_unsigned()) : -1;
  }
};

TEST(CodexSetupE2E, HealthReasons) {
  FakeCodexApp f;
  ASSERT_TRUE(f.app.started());
  // A tool that exits with an error and one that never answers must both be reported as not
  // installed, even with a filled auth.json in place.
  f.scenario(1, "exit 3");
  f.scenario(2, "hang 30");
  struct Case {
    std::string prepare;  // what the profile holds before the call
    bool ok;
    std::string_view reason;
  };
  // Calls 1 and 2 fail or hang on --version; later calls answer it.
  const Case cases[] = {
      {"auth", false, kNoTool},     {"auth", false, kNoTool}, {"no-profile", false, kNotSignedIn},
      {"empty", false, kNotSignedIn}, {"auth", true, ""},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty profile, so an auth.json left by the case before cannot
    // decide the result.
    fs::remove_all(f.profile());
    if (c.prepare != "no-profile") {
      fs::create_directories(f.profile());
      // An empty auth.json counts as not signed in: the file's existence alone is not enough.
      write_file(f.profile() / "auth.json", c.prepare == "auth" ? R"({"token":"t"})" : "");
    }
    auto r = f.app.call("codex_health");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.json, status(c.ok, c.reason)) << c.prepare;
  }
  const auto calls = f.calls();
  // One --version per health call, so neither the failing nor the hanging check is retried.
  ASSERT_EQ(calls.size(), 5u);
  for (const auto& call : calls) EXPECT_EQ(call.find("argv")->as_array(), json::Array{json::Value("--version")});
  // The hanging one was killed at its limit, with its group.
  EXPECT_TRUE(eventually([&] { return gone_or_zombie(f.pid_of_call(2)); }));
  EXPECT_TRUE(f.app.take_events().empty());
}

TEST(CodexSetupE2E, WithoutTheToolHealthAndLoginSayInstall) {
  LibraryApp app({"LUMENARCH_CODEX_BINARY=", "PATH=/nonexistent"});
  ASSERT_TRUE(app.started());
  fs::create_directories(app.app_data() / "cli-profiles" / "codex");
  // The profile looks signed in, so only the missing tool can explain the answers below.
  write_file(app.app_data() / "cli-profiles" / "codex" / "auth.json", "{}");
  auto h = app.call("codex_health");
  ASSERT_TRUE(h.ok) << h.error;
  EXPECT_EQ(h.json, status(false, kNoTool));
  auto l = app.call("codex_login");
  // Login without a tool is a failed call, while health reports the same state as a normal answer.
  EXPECT_FALSE(l.ok);
  EXPECT_EQ(l.error, "codex: 未检测到 codex CLI，请先点「安装 codex CLI」");
  EXPECT_TRUE(app.take_events().empty());
}

TEST(CodexSetupE2E, LoginEventsAndTheToolsThreeAnswers) {
  FakeCodexApp f;
  ASSERT_TRUE(f.app.started());
  // The test never creates the profile folder, so it has to exist by the time the tool writes
  // here.
  f.scenario(1, R"(printf '{"t":1}' > "$CODEX_HOME/auth.json"; say "signed in")");
  f.scenario(2, "say 'open https://login'; printf '%s' 'failure detail  ' >&2; printf '%0600d' 0 >&2; exit 7");
  // Empties auth.json and exits with 0, so the tool claims success without leaving a sign-in.
  f.scenario(3, R"(: > "$CODEX_HOME/auth.json")");

  auto ok = f.app.call("codex_login");
  ASSERT_TRUE(ok.ok) << ok.error;
  EXPECT_EQ(ok.json, status(true, ""));
  auto events = f.app.take_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "codex://setup-progress");
  EXPECT_EQ(events[0].payload, kLoginEvent);
  EXPECT_EQ(events[1].name, "codex://health-changed");
  EXPECT_EQ(events[1].payload, "null");

  auto failed = f.app.call("codex_login");
  ASSERT_TRUE(failed.ok) << failed.error;
  // Output, then error output, trimmed and cut to 500 characters.
  const std::string collected = "open https://login\nfailure detail  " + std::string(600, '0');
  // The output line takes 19 characters with its newline and the error text 16, so 465 of the 600
  // zeros fit. The two blanks after "detail" stay, since trimming touches only the ends.
  EXPECT_EQ(failed.json, status(false, "codex login 退出 exit status: 7 | " + collected.substr(0, 500)));
  events = f.app.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "codex://setup-progress");

  auto empty = f.app.call("codex_login");
  ASSERT_TRUE(empty.ok) << empty.error;
  // A zero exit is not trusted alone: the emptied auth.json turns it into a failed status.
  EXPECT_EQ(empty.json, status(false, "未检测到 Lumenarch 独立登录态，请在设置中重试登录"));
  events = f.app.take_events();
  ASSERT_EQ(events.size(), 1u);  // no health-changed
  EXPECT_EQ(events[0].name, "codex://setup-progress");

  const auto calls = f.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].find("argv")->as_array(), json::Array{json::Value("login")});
  // The tool got empty input, so it cannot wait for an answer on it.
  EXPECT_EQ(calls[0].find("stdin")->as_string(), "");
  const json::Value& env = *calls[0].find("env");
  EXPECT_EQ(env.find("CODEX_HOME")->as_string(), f.profile().string());
  EXPECT_TRUE(env.find("OPENAI_API_KEY")->is_null());
}

TEST(CodexSetupE2E, LogoutWaitsForTheLoginAndCancelEndsIt) {
  FakeCodexApp f;
  ASSERT_TRUE(f.app.started());
  f.scenario(1, "hang 30");
  f.scenario(2, "hang 30");
  write_file(f.profile() / "auth.json", R"({"t":1})");
  // The hanging login occupies this connection from another thread, while logout and cancel go
  // through the app's own.
  BridgeClient second(f.socket());
  ASSERT_TRUE(second.connected());

  // A login that hangs until its (shortened) limit: sign-out is refused
  // meanwhile, and allowed once it timed out.
  auto login = std::async(std::launch::async, [&] { return second.request("codex_login"); });
  // The log entry proves that the login is running; a logout sent earlier might find nothing to
  // refuse.
  ASSERT_TRUE(eventually([&] { return f.calls().size() == 1; }));
  auto refused = f.app.call("codex_logout");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "codex: 请先取消正在进行的 Codex 安装或登录，再退出登录");
  EXPECT_TRUE(fs::exists(f.profile() / "auth.json"));
  // Blocks until the shortened limit of 1500 ms ends the login. The message still names the normal
  // 300 s.
  auto timed_out = login.get();
  EXPECT_FALSE(timed_out.ok);
  EXPECT_EQ(timed_out.error, "codex: codex login 超时（300s），请重试");
  EXPECT_TRUE(eventually([&] { return gone_or_zombie(f.pid_of_call(1)); }));
  (void)f.app.take_events();

  auto out = f.app.call("codex_logout");
  ASSERT_TRUE(out.ok) << out.error;
  // Logout answers with the new health status, so success here reads as ok false with the
  // not-signed-in reason.
  EXPECT_EQ(out.json, status(false, kNotSignedIn));
  EXPECT_FALSE(fs::exists(f.profile() / "auth.json"));
  auto events = f.app.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "codex://health-changed");

  // A cancel ends the next hanging login at once; a second does nothing.
  auto again = std::async(std::launch::async, [&] { return second.request("codex_login"); });
  // The second entry is the new login. The logout in between ran no tool, or the count would
  // already be off.
  ASSERT_TRUE(eventually([&] { return f.calls().size() == 2; }));
  auto cancel = f.app.call("cancel_codex_setup");
  ASSERT_TRUE(cancel.ok) << cancel.error;
  EXPECT_EQ(cancel.json, "null");
  auto cancelled = again.get();
  EXPECT_FALSE(cancelled.ok);
  EXPECT_EQ(cancelled.error, "codex: 已取消");
  // The script would hang for 30 seconds, so an end within two comes from the cancel.
  EXPECT_TRUE(eventually([&] { return gone_or_zombie(f.pid_of_call(2)); }, std::chrono::seconds(2)));
  (void)f.app.take_events();
  // With nothing running, cancel still succeeds, sends no event and starts no tool.
  auto second_cancel = f.app.call("cancel_codex_setup");
  ASSERT_TRUE(second_cancel.ok) << second_cancel.error;
  EXPECT_EQ(second_cancel.json, "null");
  EXPECT_TRUE(f.app.take_events().empty());
  EXPECT_EQ(f.calls().size(), 2u);
}

}  // namespace
}  // namespace lumenarch::e2e
