#include "shell/shortcuts.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>
// Xlib names a type Status by macro; ours is meant below.
#undef Status

#include <array>
#include <atomic>
#include <cstdlib>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <fmt/format.h>

#include "shell/app.hpp"
#include "shell/asio_runtime.hpp"
#include "shell/x11.hpp"

namespace lumenarch::shell {
namespace {

namespace asio = boost::asio;

struct Named {
  std::string_view name;
  std::uint32_t keysym;
};

constexpr std::array kNamedKeys{
    Named{"SPACE", XK_space},       Named{"TAB", XK_Tab},           Named{"ENTER", XK_Return},
    Named{"RETURN", XK_Return},     Named{"ESCAPE", XK_Escape},     Named{"ESC", XK_Escape},
    Named{"BACKSPACE", XK_BackSpace}, Named{"DELETE", XK_Delete},   Named{"INSERT", XK_Insert},
    Named{"HOME", XK_Home},         Named{"END", XK_End},           Named{"PAGEUP", XK_Page_Up},
    Named{"PAGEDOWN", XK_Page_Down}, Named{"UP", XK_Up},            Named{"ARROWUP", XK_Up},
    Named{"DOWN", XK_Down},         Named{"ARROWDOWN", XK_Down},    Named{"LEFT", XK_Left},
    Named{"ARROWLEFT", XK_Left},    Named{"RIGHT", XK_Right},       Named{"ARROWRIGHT", XK_Right},
};

// The lock modifiers a grab must not depend on.
constexpr std::array<unsigned, 4> kLockVariants{0, LockMask, Mod2Mask, LockMask | Mod2Mask};
// Event state is cut down to these bits before matching, so with Num Lock on, Ctrl (0x04) arriving
// as 0x14 still compares as 0x04.
constexpr unsigned kCounted = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

std::string no_display_reason() { return "no X display: DISPLAY is not set"; }

}  // namespace

// Matching ignores ASCII case. Letters map to the lower-case keysym: "C" gives XK_a + 2, which is
// XK_c. Shift is therefore carried only by the modifiers, never by the keysym. An unknown name
// gives nullopt.
std::optional<std::uint32_t> key_for_name(std::string_view name) {
  std::string up(name);
  for (char& ch : up)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  if (up.size() == 1 && up[0] >= 'A' && up[0] <= 'Z') return XK_a + (up[0] - 'A');
  if (up.size() == 1 && up[0] >= '0' && up[0] <= '9') return XK_0 + (up[0] - '0');
  // A lone "F" was already taken as a letter, so this branch needs two or three characters.
  if (up.size() >= 2 && up.size() <= 3 && up[0] == 'F') {
    int n = 0;
    for (std::size_t i = 1; i < up.size(); ++i) {
      if (up[i] < '0' || up[i] > '9') return std::nullopt;
      n = n * 10 + (up[i] - '0');
    }
    // "F12" gives n = 12 and XK_F1 + 11. A leading zero ("F05") and numbers above 24 are refused.
    if (up[1] != '0' && n >= 1 && n <= 24) return XK_F1 + (n - 1);
    return std::nullopt;
  }
  for (const Named& k : kNamedKeys)
    if (k.name == up) return k.keysym;
  return std::nullopt;
}

// Modifiers come out in one fixed order whatever order they were typed in, for example
// "Ctrl+Shift+S". The text serves error messages and the recorded operation log.
std::string shortcut_text(const Shortcut& s) {
  std::string out;
  if (s.modifiers & kModControl) out += "Ctrl+";
  if (s.modifiers & kModAlt) out += "Alt+";
  if (s.modifiers & kModShift) out += "Shift+";
  if (s.modifiers & kModSuper) out += "Super+";
  // A letter is named as it is typed in a shortcut and printed on the key.
  if (s.keysym >= XK_a && s.keysym <= XK_z) return out + static_cast<char>('A' + (s.keysym - XK_a));
  // Xlib returns null for a keysym it has no name for; the hex value then stands in.
  const char* name = XKeysymToString(s.keysym);
  out += name ? std::string(name) : fmt::format("0x{:x}", s.keysym);
  return out;
}

// ---- X11 form ---------------------------------------------------------------

struct X11Shortcuts::Connection : std::enable_shared_from_this<Connection> {
  struct Grab {
    Shortcut shortcut;
    // Kept from registration, so the ungrab names the same key that was grabbed and events can be
    // matched without a new keysym lookup.
    unsigned keycode = 0;
    ShortcutHandler handler;
  };

  std::mutex mutex;  // the display and the grabs
  Display* display = nullptr;
  App* app = nullptr;
  bool watching = false;
  std::map<std::uint64_t, Grab> grabs;

  ~Connection() {
    // A broken connection is left as it is: closing it may wait forever.
    if (display && !broken) XCloseDisplay(display);
  }

  // Its server went away (Xlib's thread, inside the failed call).
  static void on_lost(Display*, void* self) { static_cast<Connection*>(self)->broken = true; }
  // Set from inside a failing Xlib call, possibly while this thread already holds the mutex, so it
  // is atomic instead of being guarded by it.
  std::atomic<bool> broken{false};

  Status open_locked() {
    // One connection serves every shortcut. A failed open leaves display null, so the next
    // registration tries again.
    if (display) return {};
    x11::prepare_xlib();
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return fail(AppError::other(no_display_reason()));
    display = XOpenDisplay(name);
    if (!display) return fail(AppError::other(fmt::format("cannot open the X display \"{}\"", name)));
    // The desktop form's own connection tells of a lost server; this one
    // only stops delivering keys.
    x11::outlive_server(display, &Connection::on_lost, this);
    (void)x11::take_error(display);
    return {};
  }

  // Grabs or ungrabs every lock variant; the first error the server
  // reports for them. Checked requests carry their errors back here: Xlib's
  // error handler is one for the whole process, and the toolkit swaps it
  // for its own traps on the main thread, which drop errors of displays
  // it did not open.
  int grab_locked(unsigned keycode, unsigned mods, bool grab) {
    if (broken) return BadImplementation;
    xcb_connection_t* xc = XGetXCBConnection(display);
    const auto root = static_cast<xcb_window_t>(DefaultRootWindow(display));
    const auto key = static_cast<xcb_keycode_t>(keycode);
    std::array<xcb_void_cookie_t, kLockVariants.size()> cookies{};
    // All four requests are sent before any reply is awaited, which saves waiting on the server
    // once per variant.
    for (std::size_t i = 0; i < kLockVariants.size(); ++i) {
      const auto m = static_cast<std::uint16_t>(mods | kLockVariants[i]);
      cookies[i] = grab ? xcb_grab_key_checked(xc, 0, root, m, key, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC)
                        : xcb_ungrab_key_checked(xc, key, root, m);
    }
    int code = 0;
    // Every cookie is checked even after the first error, since each error is heap memory that
    // must be freed here.
    for (const xcb_void_cookie_t& cookie : cookies) {
      if (xcb_generic_error_t* e = xcb_request_check(xc, cookie)) {
        if (code == 0) code = e->error_code;
        std::free(e);
      }
    }
    // A dead connection can also yield no error object, so the absence of errors counts as success
    // only while the connection is healthy.
    if (code == 0 && xcb_connection_has_error(xc)) return BadImplementation;
    return code;
  }

  // Events the server sent, each handed to the main thread; a round trip of
  // a registration may have queued some without the descriptor showing it.
  void drain() {
    std::vector<std::pair<ShortcutHandler, std::pair<Shortcut, KeyState>>> out;
    App* target = nullptr;
    {
      std::lock_guard lock(mutex);
      if (!display) return;
      target = app;
      while (!broken && XPending(display) > 0) {
        XEvent ev;
        XNextEvent(display, &ev);
        if (ev.type != KeyPress && ev.type != KeyRelease) continue;
        const unsigned mods = ev.xkey.state & kCounted;
        for (auto& [id, g] : grabs) {
          if (g.keycode != ev.xkey.keycode || g.shortcut.modifiers != mods) continue;
          out.push_back({g.handler, {g.shortcut, ev.type == KeyPress ? KeyState::Pressed : KeyState::Released}});
          // One event reaches at most one handler.
          break;
        }
      }
    }
    // Posted with the mutex released and with copies of handler and shortcut, so an event already
    // collected is still delivered if its shortcut is unregistered meanwhile.
    for (auto& [handler, event] : out)
      target->post_main([handler, event] { handler(event.first, event.second); });
  }

  // Holding a shared_ptr keeps the connection alive for as long as the watch runs.
  static asio::awaitable<void> watch(std::shared_ptr<Connection> self, int fd) {
    asio::posix::stream_descriptor sd(co_await asio::this_coro::executor, fd);
    while (!self->broken) {
      // Draining comes before waiting: events Xlib has already read into its queue no longer make
      // the descriptor readable.
      self->drain();
      if (self->broken) co_return;
      auto readable = sd.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
      co_await std::move(readable);
    }
  }

  // The watch owns a copy of the descriptor, so ending it leaves Xlib's.
  void start_watch_locked(App& a) {
    app = &a;
    if (watching) return;
    const int fd = ::fcntl(ConnectionNumber(display), F_DUPFD_CLOEXEC, 0);
    // watching stays false here, so the next new grab tries to start the watch again.
    if (fd < 0) return;
    watching = true;
    (void)spawn_task(a.runtime(), watch(shared_from_this(), fd));
  }
};

X11Shortcuts::X11Shortcuts() : c_(std::make_shared<Connection>()) {}
X11Shortcuts::~X11Shortcuts() = default;

Status X11Shortcuts::register_shortcut(App& app, const Shortcut& s, ShortcutHandler handler) {
  {
    std::lock_guard lock(c_->mutex);
    TRY(c_->open_locked());
    // Registering the same shortcut again only swaps the handler; the existing grab stays.
    if (auto it = c_->grabs.find(s.id()); it != c_->grabs.end()) {
      it->second.handler = std::move(handler);
      return {};
    }
    const KeyCode keycode = XKeysymToKeycode(c_->display, s.keysym);
    if (keycode == 0) return fail(AppError::other("the key is not on this keyboard: " + shortcut_text(s)));
    // Some lock variants may have been grabbed before another was refused, for instance because
    // another client holds it. Ungrabbing all four undoes the partial result, and ungrabbing one
    // that is not held does no harm.
    if (int code = c_->grab_locked(keycode, s.modifiers, true); code != 0) {
      (void)c_->grab_locked(keycode, s.modifiers, false);
      char text[128] = {};
      XGetErrorText(c_->display, code, text, sizeof text);
      return fail(AppError::other(fmt::format("{} ({})", text, shortcut_text(s))));
    }
    c_->grabs[s.id()] = Connection::Grab{s, keycode, std::move(handler)};
    c_->start_watch_locked(app);
  }
  // Runs on the I/O context after the lock is released, because drain takes the same non-recursive
  // mutex.
  asio::post(runtime_io(app.runtime()), [c = c_] { c->drain(); });
  return {};
}

// Unregistering an unknown shortcut succeeds and does nothing.
Status X11Shortcuts::unregister(const Shortcut& s) {
  std::lock_guard lock(c_->mutex);
  auto it = c_->grabs.find(s.id());
  if (it == c_->grabs.end()) return {};
  (void)c_->grab_locked(it->second.keycode, s.modifiers, false);
  c_->grabs.erase(it);
  return {};
}

bool X11Shortcuts::is_registered(const Shortcut& s) const {
  std::lock_guard lock(c_->mutex);
  return c_->grabs.contains(s.id());
}

// ---- Recording form ---------------------------------------------------------

Status RecordingShortcuts::register_shortcut(App&, const Shortcut& s, ShortcutHandler handler) {
  std::unique_lock lock(mutex_);
  // Raised under the lock before waiting, so pending() can show that a registration is blocked by
  // hold().
  ++pending_;
  released_.wait(lock, [&] { return !held_; });
  --pending_;
  // Logged once the hold is over but before the refusal check, so refused attempts appear in
  // operations() and held ones do not yet.
  operations_.push_back("register " + shortcut_text(s));
  if (auto it = refusals_.find(s.id()); it != refusals_.end()) return fail(AppError::other(it->second));
  registered_[s.id()] = {s, std::move(handler)};
  return {};
}

Status RecordingShortcuts::unregister(const Shortcut& s) {
  std::lock_guard lock(mutex_);
  operations_.push_back("unregister " + shortcut_text(s));
  registered_.erase(s.id());
  return {};
}

bool RecordingShortcuts::is_registered(const Shortcut& s) const {
  std::lock_guard lock(mutex_);
  return registered_.contains(s.id());
}

// Affects later registrations only; an entry already registered stays, and a second reason
// replaces the first.
void RecordingShortcuts::refuse(const Shortcut& s, std::string reason) {
  std::lock_guard lock(mutex_);
  refusals_[s.id()] = std::move(reason);
}

void RecordingShortcuts::hold() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void RecordingShortcuts::release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  released_.notify_all();
}

int RecordingShortcuts::pending() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

std::vector<std::string> RecordingShortcuts::operations() const {
  std::lock_guard lock(mutex_);
  return operations_;
}

std::vector<Shortcut> RecordingShortcuts::registered() const {
  std::lock_guard lock(mutex_);
  std::vector<Shortcut> out;
  for (const auto& [id, r] : registered_) out.push_back(r.first);
  return out;
}

// Calls the handler directly on the caller's thread, and returns false if the shortcut is not
// registered. The handler is copied out first, so it may itself register or unregister without
// deadlocking on the mutex.
bool RecordingShortcuts::press(const Shortcut& s, KeyState state) {
  ShortcutHandler handler;
  {
    std::lock_guard lock(mutex_);
    auto it = registered_.find(s.id());
    if (it == registered_.end()) return false;
    handler = it->second.second;
  }
  handler(s, state);
  return true;
}

}  // namespace lumenarch::shell
