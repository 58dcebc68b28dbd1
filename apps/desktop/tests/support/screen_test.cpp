/*
 * Runs a desktop program for a test suite and drives it through page scripts, bridge commands and
 * real X input. One shared slot holds the session, its temporary folders and the page helpers:
 * start() fills it, stop() and TearDownTestSuite() empty it, and the helpers reach it through
 * current(), which throws when it is empty. Input by selector takes two steps: a script finds the
 * element's place in the page, then xdotool moves the pointer to the matching place on the
 * display. Fakes are steered by files written into the suite's state folders.
 */
#include "support/screen_test.hpp"

#include <signal.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/process_tree.hpp"
#include "support/test_support.hpp"

namespace lumenarch::testing {

namespace fs = std::filesystem;

namespace {

// What one suite's program needs beside it; gone with the suite.
struct Suite {
  TempDir bin, desktop_state, codex_state;
  std::string helpers;
  // Members are destroyed in reverse order, so the session, declared last, ends before the folders
  // its program uses are removed.
  std::unique_ptr<DesktopSession> session;
};

// Returns the slot itself by reference, so callers can test, empty or replace it.
std::unique_ptr<Suite>& suite() {
  static std::unique_ptr<Suite> s;
  return s;
}

Suite& current() {
  if (!suite()) throw std::logic_error("the screen test's program was not started");
  return *suite();
}

::testing::AssertionResult xdotool(const std::vector<std::string>& args) {
  if (current().session->xdotool(args) == 0) return ::testing::AssertionSuccess();
  std::string line = "xdotool";
  for (const auto& a : args) line += " " + a;
  return ::testing::AssertionFailure() << line << " failed";
}

}  // namespace

void ScreenTest::start(ScreenSetup setup) {
  // The old program ends before the new one is made. If a step below throws, the slot stays empty
  // and SetUp() reports it.
  suite().reset();
  auto next = std::make_unique<Suite>();
  const fs::path fakes = fs::path(LUMENARCH_SOURCE_DIR) / "apps/desktop/tests/fixtures/bin";
  for (const auto& name : setup.fakes_on_path) fs::create_symlink(fakes / name, next->bin.path() / name);
  DesktopSessionOptions& o = setup.options;
  if (!setup.fakes_on_path.empty()) {
    const char* path = std::getenv("PATH");
    // The links come first and the inherited PATH after them, so tools without a fake are still
    // found: /tmp/a and /usr/bin give PATH=/tmp/a:/usr/bin.
    o.env.push_back("PATH=" + next->bin.path().string() + ":" + (path ? path : "/usr/bin:/bin"));
    o.env.push_back("FAKE_DESKTOP_STATE=" + next->desktop_state.path().string());
  }
  if (setup.codex) {
    const fs::path state = next->codex_state.path();
    // Named by its full path, so it does not depend on fakes_on_path.
    o.env.push_back("LUMENARCH_CODEX_BINARY=" + (fakes / "codex").string());
    o.env.push_back("FAKE_CODEX_STATE=" + state.string());
    o.env.push_back("FAKE_CODEX_LOG=" + (state / "log").string());
  }
  // The setup holds only a view of the helpers; the copy lets them outlive the caller's text.
  next->helpers = setup.helpers;
  next->session = std::make_unique<DesktopSession>(o);
  suite() = std::move(next);
}

void ScreenTest::TearDownTestSuite() { suite().reset(); }

void ScreenTest::stop() { suite().reset(); }

void ScreenTest::SetUp() {
  // A fatal failure here returns at once, before s() could throw on the empty slot. TearDown()
  // still runs after it, which is why that checks the slot too.
  ASSERT_TRUE(suite()) << "the suite's program was not started";
  ASSERT_TRUE(s().ready()) << s().why();
}

void ScreenTest::TearDown() {
  if (HasFailure() && suite()) keep_failure(s());
}

DesktopSession& ScreenTest::s() { return *current().session; }

std::string ScreenTest::page(std::string_view body, std::chrono::milliseconds timeout) {
  return run_page(s(), "main", current().helpers, body, timeout);
}

json::Value ScreenTest::page_value(std::string_view body, std::chrono::milliseconds timeout) {
  const std::string text = page(body, timeout);
  // An "err:" answer is not JSON, so a failed script ends up here as a parse failure with its text
  // in the message. The test goes on with a default value.
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

json::Value ScreenTest::call(std::string_view cmd, std::string_view args) { return bridge_call(s(), cmd, args); }

// The JSON writer adds the outer quotes and escapes inner ones, so a"b becomes "a\"b".
std::string ScreenTest::quoted(std::string_view text) { return json::to_string(json::Value(std::string(text))); }

void ScreenTest::answer_dialog_with(const fs::path& p) {
  // The path is an argument of printf and not its format, so a percent sign or backslash in it is
  // printed as it stands.
  write_file(fakes_state() / "zenity", fmt::format("printf '%s\\n' '{}'\n", p.string()));
}

const fs::path& ScreenTest::fakes_state() { return current().desktop_state.path(); }

void ScreenTest::codex_does(const std::string& n, const std::string& fragment) {
  write_file(codex_state() / n, fragment + "\n");
}

const fs::path& ScreenTest::codex_state() { return current().codex_state.path(); }

std::optional<ScreenPoint> ScreenTest::spot(std::string_view selector) {
  // Object.values turns the helper's object into an array, which is read below as x first, then y.
  // With the window's area at (100, 50), a page point (40, 25) becomes (140, 75); fractions are
  // cut off.
  const std::string text = page(fmt::format("return Object.values(await spot({}));", quoted(selector)));
  auto v = json::parse(text);
  auto main = s().window_titled("Lumenarch");
  EXPECT_TRUE(v && v->is_array() && main) << selector << ": " << text;
  if (!v || !v->is_array() || !main) return std::nullopt;
  // The page fills the main window's inner area.
  return ScreenPoint{main->area.x + static_cast<int>((*v)[0].as_double()),
                     main->area.y + static_cast<int>((*v)[1].as_double())};
}

::testing::AssertionResult ScreenTest::click(std::string_view selector, int button, int count) {
  auto p = spot(selector);
  if (!p) return ::testing::AssertionFailure() << "no place for " << selector;
  return click_at(*p, button, count);
}

::testing::AssertionResult ScreenTest::click_at(ScreenPoint p, int button, int count) {
  // Move and click go in one xdotool run. A count of 2 sends two clicks 80 ms apart.
  return xdotool({"mousemove", std::to_string(p.x), std::to_string(p.y), "click", "--repeat", std::to_string(count),
                  "--delay", "80", std::to_string(button)});
}

::testing::AssertionResult ScreenTest::click_holding(std::string_view key, std::string_view selector) {
  auto p = spot(selector);
  if (!p) return ::testing::AssertionFailure() << "no place for " << selector;
  // Until keydown has succeeded no key is held, so these early returns need no keyup.
  auto moved = xdotool({"mousemove", std::to_string(p->x), std::to_string(p->y)});
  if (!moved) return moved;
  const std::string k(key);
  auto down = xdotool({"keydown", k});
  if (!down) return down;
  auto clicked = xdotool({"click", "1"});
  // The key goes up whatever the click did, or it stays held for the next test.
  auto up = xdotool({"keyup", k});
  // A failed click is reported before a failed keyup.
  return !clicked ? clicked : up;
}

::testing::AssertionResult ScreenTest::click_menu(std::string_view text) {
  // Menu entries are found by their text, not by a selector, so the script marks the entry with a
  // data attribute that click() can then select.
  const std::string marked = page(fmt::format(R"(
    (await menuEntry({})).dataset.testTarget = "menu";
    return true;)", quoted(text)));
  if (marked != "true") return ::testing::AssertionFailure() << "no menu entry " << text << ": " << marked;
  return click("[data-test-target=menu]");
}

::testing::AssertionResult ScreenTest::keys(std::initializer_list<std::string> chords) {
  std::vector<std::string> args = {"key", "--delay", "30"};
  args.insert(args.end(), chords.begin(), chords.end());
  return xdotool(args);
}

::testing::AssertionResult ScreenTest::type_text(std::string_view text) {
  return xdotool({"type", "--delay", "30", std::string(text)});
}

bool ScreenTest::screenshot(const std::string& name) {
  auto main = s().window_titled("Lumenarch");
  return main && s().screenshot(main->id, artefact(name + ".png"));
}

bool ScreenTest::kill_pages() {
  // Linux keeps only 15 characters of a process name, so the final "s" is missing here.
  const auto web = children_named(s().program().pid(), "WebKitWebProces");
  for (pid_t pid : web) ::kill(pid, SIGKILL);
  return !web.empty();
}

std::string ScreenTest::reloaded_page(const std::string& body) {
  std::string back;
  for (int i = 0; i < 200; ++i) {
    // The guard makes the old page answer with an error, so the loop tries again until the new
    // page answers. An error from `body` itself is retried as well, so `body` must bear being run
    // more than once. After 200 tries, with 20 seconds of pauses in all, the last error is
    // returned.
    back = page("if (window.__before_crash) throw new Error(\"still the old page\");\n" + body);
    if (!back.starts_with("err:")) break;  // the dead page, or the new one still loading
    std::this_thread::sleep_for(100ms);  // a pause between looks, not a wait for a step
  }
  return back;
}

}  // namespace lumenarch::testing
