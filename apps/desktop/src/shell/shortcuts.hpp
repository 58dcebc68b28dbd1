#pragma once
// System-wide keyboard shortcuts. The system form grabs keys on the X
// server's root window (also with NumLock and CapsLock held, so those locks
// do not hide a press); the connection's descriptor is awaited on the
// runtime and every press or release is handed to the main thread.
// Registration blocks for a round trip to the server: call it from the
// blocking pool or at start-up.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace lumenarch::shell {

class App;

// Modifier bits, as the X server numbers them.
inline constexpr std::uint32_t kModShift = 1u << 0;
inline constexpr std::uint32_t kModControl = 1u << 2;
inline constexpr std::uint32_t kModAlt = 1u << 3;
inline constexpr std::uint32_t kModSuper = 1u << 6;

struct Shortcut {
  std::uint32_t modifiers = 0;
  std::uint32_t keysym = 0;
  std::uint64_t id() const { return static_cast<std::uint64_t>(modifiers) << 32 | keysym; }
  bool operator==(const Shortcut&) const = default;
};

// The keysym of a key name (case-insensitive): F1–F24, A–Z, 0–9, Space,
// Tab, Enter, Escape, Backspace, Delete, Insert, Home, End, PageUp,
// PageDown and the arrows (Up or ArrowUp, ...).
std::optional<std::uint32_t> key_for_name(std::string_view name);
// "Ctrl+Shift+F1"-like text of a shortcut, for logs and records.
std::string shortcut_text(const Shortcut& s);

enum class KeyState { Pressed, Released };
using ShortcutHandler = std::function<void(const Shortcut&, KeyState)>;

class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  // Takes the key for this program; its events go to `handler` on the main
  // thread of `app`. A refusal fails with the facility's reason. A shortcut
  // already registered gets the new handler.
  virtual Status register_shortcut(App& app, const Shortcut& s, ShortcutHandler handler) = 0;
  virtual Status unregister(const Shortcut& s) = 0;
  virtual bool is_registered(const Shortcut& s) const = 0;
};

class X11Shortcuts final : public GlobalShortcuts {
 public:
  X11Shortcuts();
  ~X11Shortcuts() override;
  Status register_shortcut(App& app, const Shortcut& s, ShortcutHandler handler) override;
  Status unregister(const Shortcut& s) override;
  bool is_registered(const Shortcut& s) const override;

  struct Connection;

 private:
  std::shared_ptr<Connection> c_;
};

// Keeps registrations in memory and refuses the shortcuts it is told to.
// press() hands an event to the shortcut's handler as the facility would.
class RecordingShortcuts final : public GlobalShortcuts {
 public:
  Status register_shortcut(App& app, const Shortcut& s, ShortcutHandler handler) override;
  Status unregister(const Shortcut& s) override;
  bool is_registered(const Shortcut& s) const override;

  void refuse(const Shortcut& s, std::string reason);
  // Registrations wait until release() while held; pending() counts them.
  void hold();
  void release();
  int pending() const;
  // "register F1", "unregister Shift+F3", in order.
  std::vector<std::string> operations() const;
  std::vector<Shortcut> registered() const;
  // Calls the handler of `s`; false when `s` is not registered.
  bool press(const Shortcut& s, KeyState state = KeyState::Pressed);

 private:
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
  int pending_ = 0;
  std::map<std::uint64_t, std::pair<Shortcut, ShortcutHandler>> registered_;
  std::map<std::uint64_t, std::string> refusals_;
  std::vector<std::string> operations_;
};

}  // namespace lumenarch::shell
