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

namespace lumenarch::shell {
class Clipboard;
}
namespace lumenarch::shell::async {
class Permit;
}

namespace lumenarch::commands::screenshot {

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
  // Asynchronous, one holder: a change of the shortcuts runs whole.
  std::unique_ptr<shell::async::Permit> shortcut_lock;
  // The last registration error. Swapped whole, so a reader on the main
  // thread never waits for a change that waits for the main thread.
  std::atomic<std::shared_ptr<const std::string>> shortcut_error;
  // The clipboard handle of copy and paste, made on first use; the lock
  // (asynchronous, one holder) serialises every clipboard read and write.
  std::unique_ptr<shell::async::Permit> pasteboard_lock;
  std::shared_ptr<shell::Clipboard> pasteboard;

  void set_shortcut_error(std::optional<std::string> text) {
    shortcut_error.store(text ? std::make_shared<const std::string>(std::move(*text)) : nullptr);
  }
  std::optional<std::string> shortcut_error_text() const {
    auto p = shortcut_error.load();
    return p ? std::optional<std::string>(*p) : std::nullopt;
  }
  std::atomic<bool> capture_active{false};
  std::atomic<bool> recording{false};
};

}  // namespace lumenarch::commands::screenshot
