#pragma once
// The headless window registry: every window the program has, by label,
// with its page, title, logical geometry, flags, visibility and focus. A
// bridge client that names a window acts as that window's page. Operations
// are safe from any thread; event handlers run on the thread whose
// operation caused the event, after the registry's lock is released, so a
// handler may call the registry again.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "shell/app_identity.hpp"

namespace lumenarch::shell {

enum class WindowEvent { Focused, Unfocused, Destroyed };
using WindowEventHandler = std::function<void(WindowEvent)>;

struct LogicalPosition {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPosition&) const = default;
};

// A window as it stands now.
struct WindowState {
  WindowConfig config;  // as built; label, page, title, flags
  LogicalPosition position;
  LogicalSize size;
  bool visible = false;
  bool focused = false;
  bool minimized = false;
};

// The operations a window-system form may refuse.
enum class WindowOp { Create, Show, Hide, Destroy, Focus, Move, Resize, Minimize };
std::string_view window_op_name(WindowOp op);

class Windows {
 public:
  virtual ~Windows() = default;

  // Builds a window from its record; a label already taken fails. A window
  // built visible with `focus` takes the focus.
  Status create(const WindowConfig& config);
  bool exists(std::string_view label) const;
  // Labels in creation order.
  std::vector<std::string> labels() const;
  std::optional<WindowState> get(std::string_view label) const;

  // Showing a window built to take the focus gives it the focus.
  Status show(std::string_view label);
  Status hide(std::string_view label);
  Status set_focus(std::string_view label);
  Status set_position(std::string_view label, LogicalPosition position);
  Status set_size(std::string_view label, LogicalSize size);
  Status minimize(std::string_view label);
  // Removes the window; its handlers hear Destroyed, then are dropped.
  Status destroy(std::string_view label);
  Result<bool> is_focused(std::string_view label) const;
  // Hands a shown window to the pointer: it follows the pointer until the
  // button that is down now comes up. Only a real window system can.
  Status start_dragging(std::string_view label);
  // While `on`, every key goes to the window, those another program holds
  // for itself too, as while a shortcut is recorded; the system lets go by
  // itself after a minute. Off lets go. Only a real window system grabs.
  Status grab_keyboard(std::string_view label, bool on);

  // Adds a handler of the window's events.
  Status on_event(std::string_view label, WindowEventHandler handler);
  // Handlers attached to the window now (tests read it).
  std::size_t handler_count(std::string_view label) const;

 protected:
  // A refusal text for `op` on `label`, or none to go ahead.
  virtual std::optional<std::string> refusal(WindowOp op, std::string_view label) = 0;
  // A change that went through, as the row stands after it (for Destroy:
  // as it stood before). The desktop form mirrors it onto the real window.
  // Called after the lock is released, on the thread of the operation.
  virtual void applied(WindowOp, const WindowState&) {}
  // The window system's part of start_dragging.
  virtual Status pointer_move(const WindowState& state);
  // The window system's part of grab_keyboard; nothing without one.
  virtual void keyboard_grab(const WindowState&, bool) {}
  // The window system moved the keyboard focus (none: away from every
  // window): rows and handlers follow, nothing is asked of the system.
  void system_focus(const std::string* label);

 private:
  struct Entry {
    WindowState state;
    std::vector<WindowEventHandler> handlers;
  };
  using Notice = std::pair<std::vector<WindowEventHandler>, WindowEvent>;

  Status refused(WindowOp op, std::string_view label);
  // Moves the focus to `label` (none: nobody); the notices to deliver.
  void focus_locked(const std::string* label, std::vector<Notice>& out);
  static void deliver(std::vector<Notice> notices);

  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> windows_;
  std::vector<std::string> order_;
};

class SystemWindows final : public Windows {
 protected:
  std::optional<std::string> refusal(WindowOp, std::string_view) override { return std::nullopt; }
};

// Records every operation asked of it ("show snip-0") and refuses those it
// is told to.
class RecordingWindows final : public Windows {
 public:
  // Later `op` calls on `label` (empty: any label) fail with `text`.
  void refuse(WindowOp op, std::string label, std::string text);
  void allow_all();
  std::vector<std::string> operations() const;

 protected:
  std::optional<std::string> refusal(WindowOp op, std::string_view label) override;
  // Recorded as "grab_keyboard main" and "ungrab_keyboard main".
  void keyboard_grab(const WindowState& state, bool on) override;

 private:
  struct Refusal {
    WindowOp op;
    std::string label;
    std::string text;
  };
  mutable std::mutex mutex_;
  std::vector<Refusal> refusals_;
  std::vector<std::string> operations_;
};

}  // namespace lumenarch::shell
