/*
 * Drives a running desktop session for benchmarks. Work reaches the application by three routes:
 * commands sent over the bridge, scripts evaluated in the page of the window "main", and xdotool
 * input on the X window. The session has to be started first, and MainWindow needs its window to
 * exist already, since it looks it up once in its constructor. Failures go to die, except that
 * process memory which cannot be read is reported as a number.
 */
#include "window_session.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "json/write.hpp"
#include "must.hpp"
#include "support/images.hpp"
#include "support/process_tree.hpp"
#include "support/test_support.hpp"

namespace lumenarch::bench {

namespace fs = std::filesystem;
using testing::DesktopSession;

std::unique_ptr<DesktopSession> start_desktop(unsigned screen_width, unsigned screen_height) {
  testing::DesktopSessionOptions o;
  o.screen_width = screen_width;
  o.screen_height = screen_height;
  auto s = std::make_unique<DesktopSession>(o);
  if (!s->ready()) die("the desktop form did not start: " + s->why());
  return s;
}

json::Value call(DesktopSession& s, std::string_view cmd, const std::string& args, std::chrono::milliseconds timeout) {
  auto a = s.bridge().request(cmd, args, timeout);
  if (!a.ok) die(fmt::format("{}: {}", cmd, a.error));
  return a.value;
}

json::Value import_pictures(DesktopSession& s, int count, int width, int height) {
  json::Array sources;
  for (int i = 0; i < count; ++i) {
    const fs::path p = s.home() / "pictures" / fmt::format("p{}.png", i);
    testing::write_file(p, testing::images::png(testing::images::photo(width, height, i + 1)));
    sources.emplace_back(p.string());
  }
  json::Object imp;
  imp.insert_or_assign("sources", json::Value(std::move(sources)));
  return call(s, "import_files", json::to_string(json::Value(std::move(imp))));
}

fs::path find_library_db(const fs::path& home) {
  for (const auto& e : fs::recursive_directory_iterator(home, fs::directory_options::skip_permission_denied))
    if (e.path().filename() == "library.db") return e.path();
  die("no library.db under the session's home");
}

// Doubles each single quote and steps over the pair, so the inserted quote is not found again:
// it's becomes it''s and the search resumes at the s.
std::string quoted(std::string text) {
  for (size_t at = 0; (at = text.find('\'', at)) != std::string::npos; at += 2) text.insert(at, 1, '\'');
  return text;
}

// The search resumes after the inserted value, so a value that contains the key is not expanded
// again: with key N and value N1, N+N becomes N1+N1. An empty key would match at every position,
// hence the guard.
std::string with(std::string script, std::string_view key, const std::string& value) {
  if (!key.empty())
    for (size_t at = 0; (at = script.find(key, at)) != std::string::npos; at += value.size())
      script.replace(at, key.size(), value);
  return script;
}

// fmt reads this text, so the doubled braces come out single and the lone pair takes the limit in
// milliseconds.
std::string page_prelude(std::chrono::milliseconds until_limit) {
  return fmt::format(R"js(
const $ = (s) => document.querySelector(s);
const $$ = (s) => [...document.querySelectorAll(s)];
const until = async (what, f) => {{ const end = Date.now() + {}; for (;;) {{ const v = f(); if (v) return v; if (Date.now() > end) throw new Error("timed out waiting for " + what); await new Promise((r) => setTimeout(r, 2)); }} }};
const frame = () => new Promise((r) => requestAnimationFrame(r));
)js",
                     until_limit.count());
}

json::Value run_in_page(DesktopSession& s, std::string_view helpers, std::string_view script, const char* what) {
  auto a = s.evaluate("main", std::string(helpers) + std::string(script), std::chrono::minutes(20));
  if (!a.ok) die(fmt::format("{}: {}", what, a.error));
  return a.value;
}

namespace {

testing::XWindowInfo main_window(const DesktopSession& s) {
  auto w = s.window_titled("Lumenarch");
  if (!w) die("no main window");
  return *w;
}

}  // namespace

MainWindow::MainWindow(DesktopSession& s) : s_(s), window_(main_window(s)) {}

// Fractions are dropped: a window at x 100 and a page x of 12.7 give 112. The window's origin is
// the one read at construction, so a later move is not followed.
std::pair<int, int> MainWindow::on_screen(const json::Value& xy) const {
  return {window_.area.x + static_cast<int>(xy.as_array()[0].as_double()),
          window_.area.y + static_cast<int>(xy.as_array()[1].as_double())};
}

void MainWindow::click(const json::Value& xy) const {
  const auto [x, y] = on_screen(xy);
  xdo({"mousemove", std::to_string(x), std::to_string(y), "click", "1"}, "click");
}

void MainWindow::xdo(std::vector<std::string> args, const char* what) const {
  if (s_.xdotool(std::move(args)) != 0) die(fmt::format("xdotool {}", what));
}

long rss_kib(pid_t pid) {
  std::FILE* f = std::fopen(fmt::format("/proc/{}/status", pid).c_str(), "r");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
  std::fclose(f);
  return kib;
}

// Linux cuts process names to 15 characters, hence the short spelling. Starting at 0 keeps the -1
// of an unreadable process from winning; with no web process the result is 0.
long web_process_kib(DesktopSession& s) {
  long kib = 0;
  for (pid_t child : testing::children_named(s.program().pid(), "WebKitWebProces")) kib = std::max(kib, rss_kib(child));
  return kib;
}

}  // namespace lumenarch::bench
