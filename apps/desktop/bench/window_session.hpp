#pragma once
// What the benches that drive the real window share: the desktop form
// started on an Xvfb of its own, pictures imported through the bridge, the
// library's database found for rows written straight into it, scripts run
// in the page after a common prelude, real clicks placed on the main
// window, and the processes' resident memory. Every failure ends the
// program (must.hpp).
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.hpp"
#include "support/desktop_session.hpp"

namespace lumenarch::bench {

// The desktop form on a screen of its own, ready, or the end of the program.
std::unique_ptr<testing::DesktopSession> start_desktop(unsigned screen_width = 1600, unsigned screen_height = 1000);

// A command through the socket bridge; its answer, or the end of the program.
json::Value call(testing::DesktopSession& s, std::string_view cmd, const std::string& args,
                 std::chrono::milliseconds timeout = std::chrono::minutes(10));

// COUNT photographs of WIDTH x HEIGHT (pictures/p0.png …, each of its own
// seed) imported by import_files; the command's answer.
json::Value import_pictures(testing::DesktopSession& s, int count, int width, int height);

// The library's database under the session's home.
std::filesystem::path find_library_db(const std::filesystem::path& home);

// TEXT inside a SQL string literal.
std::string quoted(std::string text);

// SCRIPT with every KEY replaced by VALUE (none for an empty key).
std::string with(std::string script, std::string_view key, const std::string& value);

// What every page script starts with: $, $$, frame() and until(what, f),
// which polls f until it answers and throws after UNTIL_LIMIT.
std::string page_prelude(std::chrono::milliseconds until_limit);

// The body of an async function run in the main window's page after
// HELPERS; its value, or the end of the program.
json::Value run_in_page(testing::DesktopSession& s, std::string_view helpers, std::string_view script,
                        const char* what);

// Real input on the main window, at points its page answers in its own
// coordinates ([x, y]).
class MainWindow {
 public:
  explicit MainWindow(testing::DesktopSession& s);
  std::pair<int, int> on_screen(const json::Value& xy) const;
  void click(const json::Value& xy) const;
  void xdo(std::vector<std::string> args, const char* what) const;

 private:
  testing::DesktopSession& s_;
  testing::XWindowInfo window_;
};

// Resident memory of a process (-1 when it cannot be read), and of the
// largest web process under the program.
long rss_kib(pid_t pid);
long web_process_kib(testing::DesktopSession& s);

}  // namespace lumenarch::bench
