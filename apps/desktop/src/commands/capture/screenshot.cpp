/*
 * Takes screenshots by capturing every display, storing each picture as a PNG under the label of
 * its snip window, and letting that window's page fetch the picture and ask to be shown. The
 * windows of one capture share a session id, which a page must present, so a page left from an
 * earlier capture gets neither picture nor window. Pinned pictures live in the same map, each with
 * a session id of its own. The map is guarded by windows_mutex, capture_active turns away a second
 * start, and capture_lock puts captures, closes and window preparation in sequence.
 * register_shortcuts_at_startup has to run first, since it creates the shared state.
 */
#include "commands/capture/screenshot.hpp"

#include <algorithm>
#include <charconv>
#include <csetjmp>
#include <limits>
#include <tuple>
#include <vector>

#include <png.h>

#include <fmt/format.h>

#include "base/ids.hpp"
#include "base/vocabulary.hpp"
#include "commands/capture/screenshot_async.hpp"
#include "commands/capture/screenshot_shortcuts.hpp"
#include "commands/frame_async.hpp"
#include "shell/async.hpp"

namespace lumenarch::commands::screenshot {
namespace {

// The label prefix alone decides how a window is treated: snip windows are hidden and reused as a
// group, pin windows are left alone when a capture ends.
constexpr std::string_view kSnipPrefix = "snip-";
constexpr std::string_view kPinPrefix = "pin-";
constexpr std::string_view kMainOnly = "仅主窗口可录入快捷键";

bool is_snip(std::string_view label) { return label.starts_with(kSnipPrefix); }

std::shared_ptr<ScreenshotState> state_of(shell::App& app) { return app.state().try_get<ScreenshotState>(); }

// The handler keeps a reference to app and its own copy of the label, so app has to outlive the
// window.
void attach_capture_handler(shell::App& app, const std::string& label) {
  (void)app.platform().windows().on_event(
      label, [&app, label](shell::WindowEvent e) { on_capture_window_event(app, label, e); });
}

// Collects the output and the error text of one encode; libpng hands the same object back through
// both its io pointer and its error pointer.
struct PngWriter {
  std::string out;
  std::string error;
};

void png_write(png_structp png, png_bytep data, png_size_t len) {
  auto* w = static_cast<PngWriter*>(png_get_io_ptr(png));
  w->out.append(reinterpret_cast<const char*>(data), len);
}
void png_flush(png_structp) {}
// libpng requires that an error handler never returns. The message is saved first, then the jump
// lands in the setjmp branch of encode_png.
void png_error_fn(png_structp png, png_const_charp msg) {
  auto* w = static_cast<PngWriter*>(png_get_error_ptr(png));
  w->error = msg ? msg : "png encoding failed";
  png_longjmp(png, 1);
}
// Installed so that warnings are dropped; libpng's default handler would print them.
void png_warning_fn(png_structp, png_const_charp) {}

}  // namespace

// A count of one makes each permit a lock with a single holder, which a coroutine can await.
ScreenshotState::ScreenshotState()
    : capture_lock(std::make_unique<shell::async::Permit>(1)),
      shortcut_lock(std::make_unique<shell::async::Permit>(1)),
      pasteboard_lock(std::make_unique<shell::async::Permit>(1)) {}
ScreenshotState::~ScreenshotState() = default;

// The caller must supply width * height * 4 bytes of RGBA with no padding between rows. For 1920
// by 1080 the stride is 7680, so row 1 starts at byte 7680 and the whole picture takes 8,294,400
// bytes. A zero side is refused by libpng at the header and comes back as an error.
std::expected<std::string, std::string> encode_png(std::uint32_t width, std::uint32_t height,
                                                   std::string_view rgba) {
  PngWriter w;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &w, &png_error_fn, &png_warning_fn);
  if (!png) return std::unexpected(std::string("png encoder could not be created"));
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return std::unexpected(std::string("png encoder could not be created"));
  }
  // Reached a second time, with a nonzero value, when png_error_fn jumps. It must stand before the
  // calls below that can fail, and no object with a destructor may be created between here and the
  // last of them, because the jump would skip its cleanup.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return std::unexpected(w.error);
  }
  png_set_write_fn(png, &w, &png_write, &png_flush);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // Lets libpng choose among all the filters row by row, spending time to get smaller output.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_write_info(png, info);
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  for (std::uint32_t y = 0; y < height; ++y)
    png_write_row(png, reinterpret_cast<png_const_bytep>(rgba.data() + y * stride));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return std::move(w.out);
}

// Shrinks the picture to fit 600 by 500 without ever enlarging it, then adds 40 for the bar and
// applies the minimum of 180 by 120. A 1200 by 800 picture has quotients 0.5 and 0.625, so it
// becomes 600 by 400 and the window 600 by 440. A 100 by 50 picture keeps its size, and the window
// is raised to 180 by 120.
shell::LogicalSize pin_window_size(std::uint32_t width, std::uint32_t height) {
  // A zero side gives an infinite quotient, which the minimum passes over.
  const double inf = std::numeric_limits<double>::infinity();
  double sx = width == 0 ? inf : 600.0 / static_cast<double>(width);
  double sy = height == 0 ? inf : 500.0 / static_cast<double>(height);
  double factor = std::min({sx, sy, 1.0});
  return {std::max(static_cast<double>(width) * factor, 180.0),
          std::max(static_cast<double>(height) * factor + 40.0, 120.0)};
}

// An unshrunk picture lands exactly on its region: 400 by 300 at (100, 100) gives a 400 by 340
// window at (100, 100). With y at 760 on a 1080-high display starting at 0, the bar would run off
// the bottom, so the origin moves up to 740.
std::pair<double, double> pin_window_origin(std::uint32_t width, std::uint32_t height, double x, double y,
                                            std::span<const shell::DisplayArea> displays) {
  const shell::LogicalSize size = pin_window_size(width, height);
  // The picture sits centred above the 40-pixel bar; its centre goes on
  // the region's, which also holds when the picture was shrunk.
  const double cx = x + static_cast<double>(width) / 2, cy = y + static_cast<double>(height) / 2;
  double ox = cx - size.width / 2, oy = cy - (size.height - 40.0) / 2;
  auto holds = [&](const shell::DisplayArea& d) {
    // The right and bottom edges are excluded, so a centre on the border of two adjoining displays
    // belongs to just one of them.
    return cx >= d.x && cy >= d.y && cx < d.x + static_cast<double>(d.width) && cy < d.y + static_cast<double>(d.height);
  };
  auto d = std::find_if(displays.begin(), displays.end(), holds);
  // When no display holds the centre, or the list is empty, the origin stays unadjusted.
  if (d != displays.end()) {
    // Kept on the region's display, the bar too; a window larger than the
    // display keeps its top-left corner on it.
    ox = std::max(static_cast<double>(d->x), std::min(ox, d->x + static_cast<double>(d->width) - size.width));
    oy = std::max(static_cast<double>(d->y), std::min(oy, d->y + static_cast<double>(d->height) - size.height));
  }
  return {ox, oy};
}

Status open_pin_window(shell::App& app, std::string png, std::uint32_t width, std::uint32_t height,
                       std::optional<std::pair<double, double>> at) {
  auto st = state_of(app);
  std::string label = std::string(kPinPrefix) + base::ids::new_ulid_string();
  {
    std::lock_guard lock(st->windows_mutex);
    // Stored before the window is created, so its page can find the picture however early it asks.
    // The fresh session id ties the pin to no capture.
    st->windows[label] = CaptureEntry{base::ids::new_ulid_string(), std::move(png)};
  }
  shell::WindowConfig w;
  w.label = label;
  w.page = std::string(kPinPage);
  w.title = std::string(kPinTitle);
  w.inner_size = pin_window_size(width, height);
  if (at) {
    auto displays = app.platform().screen_capture().displays();
    // A failed listing is not fatal: the pin is still centred on its region, only without being
    // kept inside a display.
    std::vector<shell::DisplayArea> areas = displays ? std::move(*displays) : std::vector<shell::DisplayArea>{};
    std::tie(w.x, w.y) = pin_window_origin(width, height, at->first, at->second, areas);
  } else {
    w.center = true;
  }
  w.always_on_top = true;
  w.decorations = false;
  w.transparent = false;
  w.visible = false;
  // Without a window no Destroyed event would ever remove the entry, so the picture is dropped
  // here.
  if (Status built = app.platform().windows().create(w); !built) {
    std::lock_guard lock(st->windows_mutex);
    st->windows.erase(label);
    return built;
  }
  attach_capture_handler(app, label);
  return {};
}

// The index is the display's position in the list, and the window is created hidden, without
// position or size; start_capture_session sets both. The event handler is attached only on
// creation, so a reused window does not collect a second one.
Result<std::string> open_snip_window(shell::App& app, std::uint64_t index) {
  std::string label = fmt::format("snip-{}", index);
  shell::Windows& windows = app.platform().windows();
  // A hidden window of an earlier capture is reused as it stands.
  if (windows.exists(label)) return label;
  shell::WindowConfig w;
  w.label = label;
  w.page = std::string(kCapturePage);
  w.title = std::string(kSnipTitle);
  w.resizable = false;
  w.visible = false;
  w.decorations = false;
  w.transparent = false;
  w.always_on_top = true;
  w.focus = false;
  w.skip_taskbar = true;
  w.background_throttling = false;
  TRY(windows.create(w));
  attach_capture_handler(app, label);
  return label;
}

// Forgets a destroyed window's picture. When the last snip entry goes this way, capture_active is
// cleared as well, or no new capture could start. A snip window without an entry, prepared but
// unused or already cleared by broadcast_session, changes nothing.
void on_capture_window_event(shell::App& app, const std::string& label, shell::WindowEvent event) {
  if (event != shell::WindowEvent::Destroyed) return;
  auto st = state_of(app);
  if (!st) return;
  std::lock_guard lock(st->windows_mutex);
  if (st->windows.erase(label) == 0 || !is_snip(label)) return;
  bool snips_left = std::any_of(st->windows.begin(), st->windows.end(), [](const auto& kv) { return is_snip(kv.first); });
  if (!snips_left) st->capture_active.exchange(false);
}

// Ends the current capture. Entries are erased before any window is touched, so from then on a
// page can neither fetch its picture nor have itself shown. The mutex is released before the
// window calls because on_capture_window_event takes it too when a window is destroyed.
void broadcast_session(shell::App& app) {
  auto st = state_of(app);
  {
    std::lock_guard lock(st->windows_mutex);
    std::erase_if(st->windows, [](const auto& kv) { return is_snip(kv.first); });
  }
  shell::Windows& windows = app.platform().windows();
  bool main_exists = windows.exists("main");
  for (const std::string& label : windows.labels()) {
    if (!is_snip(label)) continue;
    // While the main window exists, snip windows are only hidden, ready for the next capture, and
    // their pages are sent null in place of a session id. If main is gone or hiding fails, the
    // window is destroyed.
    if (main_exists && windows.hide(label)) {
      app.emit_to_json(label, events::kScreenshotSession, "null");
      continue;
    }
    (void)windows.destroy(label);
  }
  // Cleared last, so a start arriving while the windows are being put away is still turned away.
  st->capture_active.exchange(false);
}

Status check_capture_window(std::string_view label) {
  if (label == "main" || label.starts_with(kSnipPrefix) || label.starts_with(kPinPrefix)) return {};
  return fail(AppError::other(std::string(kNotCaptureWindow)));
}

// An empty optional means the window may ask but holds no picture at present; an error means its
// label is not accepted at all.
Result<std::optional<std::string>> session_for_window(shell::App& app, std::string_view label) {
  TRY(check_capture_window(label));
  auto st = state_of(app);
  std::lock_guard lock(st->windows_mutex);
  auto it = st->windows.find(std::string(label));
  if (it == st->windows.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second.session);
}

// Reads the number after the prefix: "snip-3" and "snip-+3" both give 3. The plus is removed by
// hand because from_chars does not accept one. "snip-", "snip-3x" and a number too large for 64
// bits give nothing.
std::optional<std::uint64_t> snip_index(std::string_view label) {
  if (!label.starts_with(kSnipPrefix)) return std::nullopt;
  std::string_view rest = label.substr(kSnipPrefix.size());
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return n;
}

// Does blocking work and expects capture_lock to be held, as run_capture arranges. An early return
// can leave some windows with pictures and others without; run_capture then clears them all.
Status start_capture_session(shell::App& app) {
  auto st = state_of(app);
  // Every display is captured before any window is touched.
  TRY_ASSIGN(std::vector<shell::CapturedDisplay> displays, app.platform().screen_capture().capture_all());
  std::string session = base::ids::new_ulid_string();
  shell::Windows& windows = app.platform().windows();
  for (const std::string& label : windows.labels()) {
    auto index = snip_index(label);
    // Removes windows of displays that are gone: with two displays left, snip-2 and above are
    // destroyed.
    if (index && *index >= displays.size()) (void)windows.destroy(label);
  }
  for (std::size_t i = 0; i < displays.size(); ++i) {
    const shell::CapturedDisplay& d = displays[i];
    TRY_ASSIGN(std::string label, open_snip_window(app, i));
    // Set on every capture, since a reused window may carry the place and size of an earlier
    // arrangement. The window follows the display's area, while the picture uses its pixel size.
    TRY(windows.set_position(label, {static_cast<double>(d.area.x), static_cast<double>(d.area.y)}));
    TRY(windows.set_size(label, {static_cast<double>(d.area.width), static_cast<double>(d.area.height)}));
    auto png = encode_png(d.pixel_width, d.pixel_height, d.rgba);
    if (!png) return fail(AppError::other(std::move(png.error())));
    {
      std::lock_guard lock(st->windows_mutex);
      // Must precede the event below, because a page answering it at once looks up this session.
      // The window remains hidden until its page calls screenshot_show.
      st->windows[label] = CaptureEntry{session, std::move(*png)};
    }
    app.emit_to(label, events::kScreenshotSession, json::Value(session));
  }
  return {};
}

// Waits for a capture in progress, then ends it. With a session id it acts only if a snip window
// still holds that id, so a late cancel cannot close a newer capture; without one it closes
// whatever is there.
boost::asio::awaitable<Status> close_snip_windows(shell::App& app, std::optional<std::string> session) {
  auto st = state_of(app);
  auto guard = co_await st->capture_lock->acquire();
  if (session) {
    bool held = false;
    {
      std::lock_guard lock(st->windows_mutex);
      for (const auto& [label, entry] : st->windows)
        if (is_snip(label) && entry.session == *session) held = true;
    }
    // A session already over, or replaced by a newer capture.
    if (!held) co_return Status{};
  }
  try {
    co_await shell::on_blocking(app.runtime(), [&app] {
      broadcast_session(app);
      return 0;
    });
  } catch (const std::exception& e) {
    co_return fail(AppError::other(e.what()));
  }
  co_return Status{};
}

boost::asio::awaitable<Status> run_capture(shell::App& app) {
  auto st = state_of(app);
  // The exchange tests and sets in one step, so of two simultaneous starts only one proceeds; the
  // other reports success and does nothing. After a successful capture the flag stays set until
  // broadcast_session or the loss of the last snip window clears it.
  if (st->capture_active.exchange(true)) co_return Status{};
  auto guard = co_await st->capture_lock->acquire();
  Status result;
  try {
    result = co_await shell::on_blocking(app.runtime(), [&app] { return start_capture_session(app); });
  } catch (const std::exception& e) {
    result = fail(AppError::media(e.what()));
  }
  // Drops the pictures already stored, puts the windows away and clears capture_active; otherwise
  // later starts would keep returning at the top.
  if (!result) broadcast_session(app);
  co_return result;
}

// Prepares one hidden window per display so that a capture can reuse them. The guard lives in the
// coroutine's frame, so the lock stays held until the preparation ends.
boost::asio::awaitable<void> open_snip_windows(shell::App& app, std::optional<shell::async::Permit::Guard> held) {
  auto st = state_of(app);
  if (!held) {
    auto acquiring = st->capture_lock->acquire();
    auto guard = co_await std::move(acquiring);
    held.emplace(std::move(guard));
  }
  co_await shell::on_blocking(app.runtime(), [&app] {
    if (!app.platform().windows().exists("main")) return 0;
    auto displays = app.platform().screen_capture().displays();
    if (!displays) return 0;
    // The first failure ends the preparation quietly; start_capture_session opens any window still
    // lacking.
    for (std::size_t i = 0; i < displays->size(); ++i)
      if (!open_snip_window(app, i)) break;
    return 0;
  });
}

void register_shortcuts_at_startup(shell::App& app) {
  // Has to come first: the shortcuts, the window handlers and the lock below all look this state
  // up.
  app.state().manage(std::make_shared<ScreenshotState>());
  if (auto st = state_of(app)) register_saved_shortcuts(app, *st);
  shell::Windows& windows = app.platform().windows();
  if (windows.exists("main")) {
    (void)windows.on_event("main", [&app](shell::WindowEvent e) {
      if (e != shell::WindowEvent::Destroyed) return;
      // app is passed as a parameter, not captured, because the lambda object is gone by the time
      // the coroutine resumes, whereas its parameters are kept in the coroutine's frame.
      shell::co_spawn_detached(app.runtime(), [](shell::App& a) -> boost::asio::awaitable<void> {
        (void)co_await close_snip_windows(a, std::nullopt);
      }(app));
    });
  }
  // The lock is taken here, before any call can arrive, so a capture or a
  // close sent right after start-up waits for the windows being prepared.
  auto st = state_of(app);
  // If no guard is obtained, open_snip_windows waits for the lock itself.
  auto held = st ? st->capture_lock->try_acquire() : std::nullopt;
  shell::co_spawn_detached(app.runtime(), open_snip_windows(app, std::move(held)));
}

// ---- Commands ---------------------------------------------------------------

const ArgsInfo& RecordShortcutArgs::args() {
  static const ArgsInfo info = args_info<RecordShortcutArgs>({required<&RecordShortcutArgs::recording>("recording")});
  return info;
}
const ArgsInfo& SessionArgs::args() {
  static const ArgsInfo info = args_info<SessionArgs>({required<&SessionArgs::session>("session")});
  return info;
}
const ArgsInfo& CancelArgs::args() {
  // Optional, since a cancel without a session closes any capture that is open.
  static const ArgsInfo info = args_info<CancelArgs>({optional<&CancelArgs::session>("session")});
  return info;
}

void screenshot_record_shortcut(shell::CommandCall call) {
  // Copied out first, because the next line moves call into the frame.
  std::string window = call.window;
  Frame f(std::move(call));
  FRAME_TRY(f, auto a, f.args<RecordShortcutArgs>());
  if (window != "main") return f.fail(kMainOnly);
  FRAME_TRY(f, auto st, f.state<ScreenshotState>("state"));
  st->recording.exchange(a.recording);
  // The keys being recorded reach the page even when another program or
  // this one's own shortcuts hold them.
  (void)f.app().platform().windows().grab_keyboard("main", a.recording);
  std::move(f).answer(json::Value());
}

void screenshot_image(shell::CommandCall call) {
  // Answered with raw bytes, so the reply is settled here, not by a frame.
  auto a = decode_args<SessionArgs>(call.bytes ? json::CommandArgs::bytes_payload(call.cmd)
                                                : json::CommandArgs(call.cmd, call.args));
  if (!a) return call.reply.err(a.error());
  if (Status ok = check_capture_window(call.window); !ok) return call.reply.err(ok.error().display());
  auto st = shell::require_state<ScreenshotState>(call, "state");
  if (!st) return call.reply.err(st.error().display());
  std::optional<std::string> image;
  {
    std::lock_guard lock((*st)->windows_mutex);
    auto it = (*st)->windows.find(call.window);
    // The session must match too: the window may have been reused, and an older page would
    // otherwise receive the newer picture. The bytes are copied so the reply is sent without the
    // lock.
    if (it != (*st)->windows.end() && it->second.session == a->session) image = it->second.image;
  }
  if (!image) return call.reply.err(kSessionOver);
  call.reply.ok_bytes(*image);
}

void screenshot_session(shell::CommandCall call) {
  std::string window = call.window;
  Frame f(std::move(call));
  // Fetched only so that a missing state becomes an error reply; session_for_window uses it
  // without a check.
  FRAME_TRY(f, auto st, f.state<ScreenshotState>("state"));
  (void)st;
  auto session = session_for_window(f.app(), window);
  if (!session) return f.fail(session.error().display());
  std::move(f).answer(*session);
}

void screenshot_show(shell::CommandCall call) {
  std::string window = call.window;
  Frame f(std::move(call));
  FRAME_TRY(f, auto a, f.args<SessionArgs>());
  if (Status ok = check_capture_window(window); !ok) return f.fail(ok.error().display());
  FRAME_TRY(f, auto st, f.state<ScreenshotState>("state"));
  // Held through show and focus on purpose. broadcast_session needs this mutex to erase the entry
  // before it hides the window, so its hide comes after a show already under way and the window
  // cannot stay up after its capture ended.
  std::lock_guard lock(st->windows_mutex);
  auto it = st->windows.find(window);
  // A page of a capture that has ended cannot bring its window back.
  if (it != st->windows.end() && it->second.session == a.session) {
    shell::Windows& windows = f.app().platform().windows();
    if (Status shown = windows.show(window); !shown) return f.fail(shown.error().display());
    if (Status focused = windows.set_focus(window); !focused) return f.fail(focused.error().display());
  }
  // A session that no longer matches is answered like a success; the window just stays as it is.
  std::move(f).answer(json::Value());
}

void screenshot_shortcut_status(shell::CommandCall call) {
  std::string window = call.window;
  Frame f(std::move(call));
  if (Status ok = check_capture_window(window); !ok) return f.fail(ok.error().display());
  FRAME_TRY(f, auto st, f.state<ScreenshotState>("state"));
  std::optional<std::string> error = st->shortcut_error_text();
  std::move(f).answer(json::Value(json::Object{{"error", error ? json::Value(*error) : json::Value()}}));
}

void screenshot_start(shell::CommandCall call) {
  std::string window = call.window;
  Frame f(std::move(call));
  if (Status ok = check_capture_window(window); !ok) return f.fail(ok.error().display());
  FRAME_TRY(f, auto st, f.state<ScreenshotState>("state"));
  (void)st;
  // Taken before f is moved from; the coroutine then holds app by reference.
  shell::App& app = f.app();
  std::move(f).run_async([&app]() -> boost::asio::awaitable<Status> { co_return co_await run_capture(app); });
}

void screenshot_cancel(shell::CommandCall call) {
  std::string window = call.window;
  Frame f(std::move(call));
  FRAME_TRY(f, auto a, f.args<CancelArgs>());
  if (Status ok = check_capture_window(window); !ok) return f.fail(ok.error().display());
  FRAME_TRY(f, auto st, f.state<ScreenshotState>("state"));
  (void)st;
  shell::App& app = f.app();
  // The reply waits for the close, which itself waits for a running capture.
  std::move(f).run_async([&app, session = std::move(a.session)]() -> boost::asio::awaitable<Status> {
    co_return co_await close_snip_windows(app, session);
  });
}

}  // namespace lumenarch::commands::screenshot
