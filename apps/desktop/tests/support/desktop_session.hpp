#pragma once
// The end-to-end harness of the desktop form: the real lumenarch-desktop on
// an Xvfb of its own with a throw-away home, its pages driven from outside.
// A script is evaluated in a window's page (a test run's bridge call that
// the program answers with the script's JSON result), input goes in through
// xdotool, windows are read and photographed with X11, and the library is
// reached through the socket bridge as in the headless tests.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/screen_capture.hpp"
#include "support/bridge_client.hpp"
#include "support/desktop_instance.hpp"
#include "support/test_support.hpp"
#include "support/xvfb_server.hpp"

namespace lumenarch::testing {

// A top-level window as the X server holds it.
struct XWindowInfo {
  unsigned long id = 0;
  std::string title;
  std::string wm_class;  // WM_CLASS: instance and class, "a/b"
  shell::DisplayArea area;  // inner area, root coordinates
  std::optional<std::pair<int, int>> min_size;  // from WM_NORMAL_HINTS
  std::optional<std::pair<int, int>> max_size;
  std::vector<std::string> net_wm_state;  // "_NET_WM_STATE_ABOVE", …
  bool decorated = true;                  // _MOTIF_WM_HINTS
  bool mapped = false;
  int stacking = -1;  // position among the root's children, bottom first
};

struct DesktopSessionOptions {
  unsigned screen_width = 1920;
  unsigned screen_height = 1080;
  // Monitors set before the program starts; empty: the one screen.
  std::vector<shell::DisplayArea> monitors;
  std::vector<std::string> env;   // extra "KEY=value"
  std::vector<std::string> args;  // extra arguments
  // Leave the library as a new user meets it, first-start guide included;
  // otherwise the settings mark the guide as done before the start.
  bool first_start = false;
  // "light" or "dark": the interface's theme setting before the start.
  std::string theme;
  // Run on the session's display before the program starts (another
  // program taking what the program will ask for).
  std::function<void(const std::string& display)> before_start;
};

class DesktopSession {
 public:
  explicit DesktopSession(DesktopSessionOptions options = {});
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  // Xvfb started, the program's bridge is listening and "main"'s page has
  // started its bridge; otherwise why() says what is missing.
  bool ready() const { return ready_; }
  const std::string& why() const { return why_; }
  // Stops the program and starts it again on the same home and display, as
  // a user who quits and reopens it; ready() tells whether it came back.
  bool restart();

  const std::filesystem::path& home() const { return home_.path(); }
  std::filesystem::path app_data() const;
  const std::string& display() const { return xvfb_->display(); }
  DesktopInstance& program() { return *program_; }
  BridgeClient& bridge() { return *bridge_; }
  XvfbServer& xvfb() { return *xvfb_; }

  // After the program restarted itself (the same process, started anew):
  // waits for its `starts`-th bridge and its page, and reconnects.
  bool wait_restart(int starts, std::chrono::milliseconds timeout = 180s);

  // `body` is a function body run in the page of `window`; its value (a
  // Promise is awaited) comes back as JSON, a thrown error as the error.
  Answer evaluate(std::string_view window, std::string_view body, std::chrono::milliseconds timeout = 60s);

  // The top-level windows of the program now, by title (none when absent).
  std::vector<XWindowInfo> windows() const;
  std::optional<XWindowInfo> window_titled(std::string_view title) const;
  // Waits until `pred` holds for the window list (or the time-out).
  template <class Pred>
  bool wait_windows(Pred pred, std::chrono::milliseconds timeout = 60s) const;

  // The window's inner area as a PNG file at `out`; false when it could not be read.
  bool screenshot(unsigned long window, const std::filesystem::path& out) const;
  // Counts the pixels of `window` that differ from its most common colour.
  std::size_t painted_pixels(unsigned long window) const;
  // xdotool with these arguments on the session's display; its exit status.
  int xdotool(std::vector<std::string> args) const;

 private:
  void start();
  bool wait_windows_impl(const std::function<bool(const std::vector<XWindowInfo>&)>& pred,
                         std::chrono::milliseconds timeout) const;

  TempDir home_;
  DesktopSessionOptions options_;
  std::unique_ptr<XvfbServer> xvfb_;
  std::unique_ptr<DesktopInstance> program_;
  std::unique_ptr<BridgeClient> bridge_;
  bool ready_ = false;
  std::string why_;
};

template <class Pred>
bool DesktopSession::wait_windows(Pred pred, std::chrono::milliseconds timeout) const {
  return wait_windows_impl(pred, timeout);
}

// Signed in to the cloud as after an earlier start: `refresh_token` goes to
// the keyring and the program starts again, so its page takes the session
// up as it does at every start. Empty when the account then reads signed
// in; otherwise what it read.
std::string sign_in_across_restart(DesktopSession& session, const std::string& refresh_token);

}  // namespace lumenarch::testing
