// The browser host's failures, with a fake browser in place of Chromium.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "codex/fake_tool.hpp"
#include "shell/devtools_pipe.hpp"
#include "shell/webviews.hpp"
#include "support/test_app.hpp"

namespace lumenarch::shell {
namespace {

using namespace std::chrono_literals;

// Runs SystemWebviews against a fake browser program whose behaviour each test sets as a shell
// scenario and whose calls are recorded. The views are declared last, so they are destroyed before
// the app and the fake's state folder that they use.
class BrowserHost : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("FAKE_CHROMIUM_STATE", fake.state.path().c_str(), 1);
    WindowConfig main;
    // The webview is created inside the window "main", so that window has to exist first.
    ASSERT_TRUE(app.platform_.windows.create(main));
  }
  void TearDown() override { ::unsetenv("FAKE_CHROMIUM_STATE"); }

  Status create() {
    WebviewConfig config{.label = "panel", .url = "https://a.test/", .data_dir = fake.state.path() / "data"};
    return views.create(app, "main", std::move(config), {0, 0}, {800, 600});
  }

  // Gives the process id of the latest recorded start, or -1 if the browser was never started.
  pid_t started_pid() {
    auto calls = fake.calls();
    return calls.empty() ? -1 : static_cast<pid_t>(calls.back().find("pid")->as_double());
  }

  codex::testing::FakeToolState fake;
  testing::TestApp app;
  SystemWebviews views{LUMENARCH_FIXTURES_DIR "/bin/chromium"};
};

TEST_F(BrowserHost, StartsOneHeadlessBrowserOnThePipe) {
  // The browser exits at once, so the creation's result is ignored; the arguments were recorded
  // before that.
  fake.scenario("each", "exit 3");
  (void)create();
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  std::vector<std::string> argv;
  for (const json::Value& a : calls[0].find("argv")->as_array()) argv.push_back(a.as_string());
  std::vector<std::string> wanted{"--headless=new", "--remote-debugging-pipe",
                                  "--user-data-dir=" + (fake.state.path() / "data").string()};
  for (const std::string& want : wanted)
    EXPECT_NE(std::find(argv.begin(), argv.end(), want), argv.end()) << want;
  // Chromium does not start as root with its sandbox on, so the flag must be there for root and
  // must be absent for everyone else.
  EXPECT_EQ(std::find(argv.begin(), argv.end(), "--no-sandbox") != argv.end(), ::geteuid() == 0);
  // A debugging port could be reached by other local programs, whereas the pipe belongs to the two
  // processes that hold its ends.
  for (const std::string& a : argv) EXPECT_FALSE(a.starts_with("--remote-debugging-port")) << a;
}

TEST_F(BrowserHost, ABrowserEndingAtStartFailsTheCreation) {
  fake.scenario("each", "exit 3");
  Status st = create();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().display(), "the browser ended (exit status: 3)");
  EXPECT_FALSE(views.exists("panel"));
  EXPECT_TRUE(views.labels().empty());
}

TEST_F(BrowserHost, ABrowserThatNeverAnswersFailsWithinTheLimitAndIsEnded) {
  // With exec, sleep takes over the shell's process and keeps its id, so the recorded pid stays
  // the right one to look for.
  fake.scenario("each", "exec sleep 600");
  views.set_request_limit(300ms);
  auto started = std::chrono::steady_clock::now();
  Status st = create();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().display(), "the browser did not answer Target.setDiscoverTargets within 300 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  pid_t group = started_pid();
  // Checked before the negation below: with -1 the probe would ask about process 1, and with 0
  // about the test's own group.
  ASSERT_GT(group, 0);
  // Signal 0 sends nothing and only asks whether the group exists. ESRCH means that no process of
  // it is left, not even an unreaped one.
  EXPECT_EQ(::kill(-group, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  auto live = base::process::live_groups();
  EXPECT_EQ(std::find(live.begin(), live.end(), group), live.end());
  // Nothing is left behind: a later creation starts a browser again.
  (void)create();
  EXPECT_EQ(fake.calls().size(), 2u);
}

}  // namespace
}  // namespace lumenarch::shell
