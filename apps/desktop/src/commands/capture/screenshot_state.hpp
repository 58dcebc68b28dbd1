#pragma once
// The shared state of the screenshot feature: which snip and pin window
// shows which image of which session, the capture lock and the flags.
// Lock order: capture_lock before windows; windows is never held while a
// window is built, hidden or destroyed or an event is emitted.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace lumenarch::shell::async {
class Permit;
}

namespace lumenarch::commands::screenshot {

inline constexpr std::string_view kSessionEvent = "screenshot-session";

struct CaptureEntry {
  std::string session;  // capture session id (snip) or pinned image id (pin)
  std::string image;    // PNG bytes
};

struct ScreenshotState {
  ScreenshotState();
  ~ScreenshotState();

  std::mutex windows_mutex;
  std::unordered_map<std::string, CaptureEntry> windows;
  // Asynchronous, one holder: starts, the start-up snip windows and closes
  // run one after another.
  std::unique_ptr<shell::async::Permit> capture_lock;
  std::mutex shortcut_error_mutex;
  std::optional<std::string> shortcut_error;
  // The clipboard handle of copy and paste, made on first use.
  std::mutex pasteboard_mutex;
  std::shared_ptr<void> pasteboard;
  std::atomic<bool> capture_active{false};
  std::atomic<bool> recording{false};
};

}  // namespace lumenarch::commands::screenshot
