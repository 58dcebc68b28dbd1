/*
 * Runs the real program on a private X display and lets tests drive and look at it. The
 * constructor starts Xvfb, writes settings and launches the program; start() then waits for the
 * bridge and for a script to run in the main page. From there, evaluate() goes through the bridge,
 * while the window and pixel queries open their own X connection and ask the X server directly.
 * Failures of the start are kept as text in why_ and leave ready_ unset, rather than thrown.
 * Teardown and restart go from the bridge client to the program, and the display goes last.
 */
#include "support/desktop_session.hpp"

#include <poll.h>

#include <algorithm>
#include <functional>
#include <map>
#include <thread>

#include "base/process.hpp"
#include "shell/credential_store.hpp"
#include "commands/capture/screenshot.hpp"

// Last: Xlib's macros would clash with the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace lumenarch::testing {
namespace {

// unique_ptr skips its deleter for null, so a failed XOpenDisplay never reaches XCloseDisplay.
struct Closer {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using XConnection = std::unique_ptr<Display, Closer>;

// Reads a property of 32-bit items, at most 1024 of them. None means it is missing or has another
// format; the result can also be empty, so callers check the size before indexing.
std::optional<std::vector<unsigned long>> cardinals(Display* d, Window w, const char* name, Atom type) {
  Atom prop = XInternAtom(d, name, False);
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, prop, 0, 1024, False, type, &actual, &format, &count, &after, &data) != Success ||
      !data || format != 32) {
    if (data) XFree(data);
    return std::nullopt;
  }
  // Xlib hands over format 32 items as C longs, 8 bytes each on 64-bit Linux, so reading them as
  // 32-bit integers would give wrong values.
  auto* longs = reinterpret_cast<unsigned long*>(data);
  std::vector<unsigned long> out(longs, longs + count);
  XFree(data);
  return out;
}

// Prefers the UTF-8 _NET_WM_NAME and falls back to the older WM_NAME. The limit of 4096 counts
// 32-bit units, so up to 16384 bytes are read.
std::string title_of(Display* d, Window w) {
  Atom prop = XInternAtom(d, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(d, w, prop, 0, 4096, False, utf8, &actual, &format, &count, &after, &data) == Success &&
      data) {
    out.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
    return out;
  }
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    out = name;
    XFree(name);
  }
  return out;
}

// Lists direct children of the root that carry the given process id and a title. A window may
// vanish between two requests; its reads then fail and it is skipped or only partly filled in.
std::vector<XWindowInfo> list_windows(Display* d, long pid) {
  std::vector<XWindowInfo> out;
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, root, &root, &parent, &children, &n)) return out;
  for (unsigned int i = 0; i < n; ++i) {
    Window w = children[i];
    auto owner = cardinals(d, w, "_NET_WM_PID", XA_CARDINAL);
    if (!owner || owner->empty() || static_cast<long>((*owner)[0]) != pid) continue;
    XWindowAttributes attrs{};
    // InputOnly windows can never show anything, so they are left out.
    if (!XGetWindowAttributes(d, w, &attrs) || attrs.c_class != InputOutput) continue;
    XWindowInfo info;
    info.id = w;
    info.title = title_of(d, w);
    if (info.title.empty()) continue;
    XClassHint hint{};
    if (XGetClassHint(d, w, &hint)) {
      info.wm_class = std::string(hint.res_name ? hint.res_name : "") + "/" + (hint.res_class ? hint.res_class : "");
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
    int x = 0, y = 0;
    Window child = 0;
    // Maps the window's own corner to root coordinates, because the position in attrs is relative
    // to the parent.
    XTranslateCoordinates(d, w, root, 0, 0, &x, &y, &child);
    info.area = {x, y, static_cast<std::uint32_t>(attrs.width), static_cast<std::uint32_t>(attrs.height)};
    // Viewable is stricter than mapped: every ancestor must be mapped too.
    info.mapped = attrs.map_state == IsViewable;
    // XQueryTree gives children from bottom to top, so a higher number is nearer the viewer.
    // Skipped windows leave gaps in the numbers.
    info.stacking = static_cast<int>(i);
    XSizeHints hints{};
    long supplied = 0;
    if (XGetWMNormalHints(d, w, &hints, &supplied)) {
      // The size fields mean something only when their flag is set.
      if (hints.flags & PMinSize) info.min_size = std::pair(hints.min_width, hints.min_height);
      if (hints.flags & PMaxSize) info.max_size = std::pair(hints.max_width, hints.max_height);
    }
    if (auto state = cardinals(d, w, "_NET_WM_STATE", XA_ATOM)) {
      for (unsigned long a : *state) {
        char* name = XGetAtomName(d, static_cast<Atom>(a));
        if (name) {
          info.net_wm_state.emplace_back(name);
          XFree(name);
        }
      }
    }
    Atom motif = XInternAtom(d, "_MOTIF_WM_HINTS", False);
    // In the Motif hints the first item is a set of flags, where bit 2 says that the third item,
    // the decorations, is valid. Items 2, 0, 0 therefore give an undecorated window; without that
    // bit the field keeps its default.
    if (auto m = cardinals(d, w, "_MOTIF_WM_HINTS", motif); m && m->size() >= 3 && ((*m)[0] & 2))
      info.decorated = (*m)[2] != 0;
    out.push_back(std::move(info));
  }
  if (children) XFree(children);
  return out;
}

// The window's pixels as RGBA rows.
std::optional<std::string> pixels_of(Display* d, Window w, unsigned& width, unsigned& height) {
  XWindowAttributes attrs{};
  // XGetImage refuses a window that is not viewable, so this is checked first.
  if (!XGetWindowAttributes(d, w, &attrs) || attrs.map_state != IsViewable) return std::nullopt;
  width = static_cast<unsigned>(attrs.width);
  height = static_cast<unsigned>(attrs.height);
  XImage* image = XGetImage(d, w, 0, 0, width, height, AllPlanes, ZPixmap);
  // Also taken when part of the window lies outside the screen, as the X server refuses that read.
  if (!image) return std::nullopt;
  std::string rgba(static_cast<size_t>(width) * height * 4, '\0');
  for (unsigned y = 0; y < height; ++y) {
    for (unsigned x = 0; x < width; ++x) {
      unsigned long p = XGetPixel(image, static_cast<int>(x), static_cast<int>(y));
      // Four bytes a pixel: x 2, y 1 in a window 10 wide starts at byte 48.
      size_t o = (static_cast<size_t>(y) * width + x) * 4;
      // Expects red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7, so 0x336699 becomes 33
      // 66 99. Alpha is set to opaque below, as the top byte of a pixel need not hold one.
      rgba[o] = static_cast<char>((p >> 16) & 0xff);
      rgba[o + 1] = static_cast<char>((p >> 8) & 0xff);
      rgba[o + 2] = static_cast<char>(p & 0xff);
      rgba[o + 3] = static_cast<char>(0xff);
    }
  }
  XDestroyImage(image);
  return rgba;
}

}  // namespace

// A window that goes away while it is being read (a clipboard tool's, a
// closing pin) makes that read fail, not the test program exit.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

// The order matters: the program needs the display, the monitors and its settings in place before
// it launches. An early return leaves the reason in why_ and no program running.
DesktopSession::DesktopSession(DesktopSessionOptions options) {
  // The handler holds for the whole test process, not for one connection.
  XSetErrorHandler(ignore_x_errors);
  xvfb_ = std::make_unique<XvfbServer>(options.screen_width, options.screen_height);
  if (!xvfb_->started()) {
    why_ = "Xvfb did not start";
    return;
  }
  if (!options.monitors.empty() && !xvfb_->set_monitors(options.monitors)) {
    why_ = "the monitors could not be set";
    return;
  }
  // The file is written only if there is something to say. With first_start false and theme dark
  // it reads {"samples_seeded": true, "theme": "dark"}; the theme is not escaped.
  if (!options.first_start || !options.theme.empty()) {
    std::vector<std::string> keys;
    if (!options.first_start) keys.push_back(R"("samples_seeded": true)");
    if (!options.theme.empty()) keys.push_back(R"("theme": ")" + options.theme + "\"");
    std::string settings = "{";
    for (std::size_t i = 0; i < keys.size(); ++i) settings += (i ? ", " : "") + keys[i];
    std::filesystem::create_directories(app_data());
    write_file(app_data() / "settings.json", settings + "}");
  }
  // Kept because a later restart() reads the arguments and environment again. The before_start
  // hook runs here only, not on a restart.
  options_ = std::move(options);
  if (options_.before_start) options_.before_start(xvfb_->display());
  start();
}

// Shared by the constructor and restart(). The bridge's output line comes first, as connecting
// earlier could find no socket.
void DesktopSession::start() {
  ready_ = false;
  std::vector<std::string> env = {"DISPLAY=" + xvfb_->display(), "LUMENARCH_TEST=1"};
  // The test's entries come last and are applied in that order, after the two above.
  env.insert(env.end(), options_.env.begin(), options_.env.end());
  program_ = std::make_unique<DesktopInstance>(home_.path(), home_ / "b.sock", options_.args, env, ShellForm::Desktop);
  // Starting WebKit's processes takes a few seconds idle; a loaded machine
  // may take many times that.
  if (!program_->wait_for_output("bridge listening", 1, 120s)) {
    why_ = "the program did not start:\n" + program_->output();
    return;
  }
  bridge_ = std::make_unique<BridgeClient>(home_ / "b.sock");
  // A listening bridge does not prove that the page is up; an answer to a trivial script does.
  Answer started = evaluate("main", "return true;", 120s);
  if (!started.ok) {
    why_ = "the main page did not start: " + started.error + "\n" + program_->output();
    return;
  }
  ready_ = true;
}

// For a program that starts again by itself under the same DesktopInstance. The output is counted
// from the first launch, so the first such restart needs starts to be 2; with 1 the old line would
// satisfy it at once.
bool DesktopSession::wait_restart(int starts, std::chrono::milliseconds timeout) {
  ready_ = false;
  if (!program_->wait_for_output("bridge listening", starts, timeout)) {
    why_ = "the program did not start again:\n" + program_->output();
    return false;
  }
  // A new connection replaces the old client, and any events still queued there are dropped.
  bridge_ = std::make_unique<BridgeClient>(home_ / "b.sock");
  Answer started = evaluate("main", "return true;", timeout);
  if (!started.ok) {
    why_ = "the main page did not start again: " + started.error;
    return false;
  }
  ready_ = true;
  return true;
}

// Ends the process and launches a new one on the same home folder and display, so what was saved
// on disk is still there. References to the old bridge client are invalid afterwards.
bool DesktopSession::restart() {
  bridge_.reset();
  program_.reset();
  std::error_code ec;
  // Removed so that the path cannot name the ended program's socket; the error code lets a missing
  // file pass.
  std::filesystem::remove(home_ / "b.sock", ec);
  start();
  return ready_;
}

DesktopSession::~DesktopSession() {
  bridge_.reset();
  // The program goes before Xvfb, since losing its display would end it in a way the test did not
  // ask for.
  program_.reset();
  xvfb_.reset();
}

// The namespace is needed, as the member's name hides the free function.
std::filesystem::path DesktopSession::app_data() const { return testing::app_data(home_.path()); }

// Needs a bridge client, so the session must have started. args_of escapes the script, which may
// hold quotes and line breaks.
Answer DesktopSession::evaluate(std::string_view window, std::string_view body, std::chrono::milliseconds timeout) {
  return bridge_->request("lumenarch_test.evaluate",
                          args_of({{"window", std::string(window)}, {"script", std::string(body)}}), timeout);
}

std::vector<XWindowInfo> DesktopSession::windows() const {
  XConnection d(XOpenDisplay(xvfb_->display().c_str()));
  if (!d) return {};
  return list_windows(d.get(), program_->pid());
}

// The title must match in full. With several matches, the lowest in the stacking order is
// returned.
std::optional<XWindowInfo> DesktopSession::window_titled(std::string_view title) const {
  for (auto& w : windows())
    if (w.title == title) return w;
  return std::nullopt;
}

bool DesktopSession::wait_windows_impl(const std::function<bool(const std::vector<XWindowInfo>&)>& pred,
                                       std::chrono::milliseconds timeout) const {
  XConnection d(XOpenDisplay(xvfb_->display().c_str()));
  if (!d) return false;
  // Every change of a top-level window reaches the root as an event: wait
  // for those instead of looking again and again.
  XSelectInput(d.get(), DefaultRootWindow(d.get()), SubstructureNotifyMask | PropertyChangeMask);
  // Makes sure the server has the selection before the first look, so a change right after that
  // look still sends an event.
  XSync(d.get(), False);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred(list_windows(d.get(), program_->pid()))) return true;
    // The events only serve to wake the loop, so their content is dropped. Xlib may already have
    // read them into its own queue, where poll would not see them.
    while (XPending(d.get())) {
      XEvent e;
      XNextEvent(d.get(), &e);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Checked after the predicate, so even a zero time-out gets one look.
    if (left <= 0ms) return false;
    // Property changes of the windows themselves do not reach the root;
    // a bounded wait looks again after a while.
    pollfd p{ConnectionNumber(d.get()), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 250)));
  }
}

bool DesktopSession::screenshot(unsigned long window, const std::filesystem::path& out) const {
  XConnection d(XOpenDisplay(xvfb_->display().c_str()));
  if (!d) return false;
  unsigned w = 0, h = 0;
  auto rgba = pixels_of(d.get(), window, w, h);
  if (!rgba) return false;
  auto png = commands::screenshot::encode_png(w, h, *rgba);
  if (!png) return false;
  write_file(out, *png);
  return true;
}

// Counts the pixels that differ from the most common colour, taken as the background. In a 100 by
// 50 window with 4800 white pixels, 5000 - 4800 gives 200. A window of one colour gives 0, and so
// does one that cannot be read.
std::size_t DesktopSession::painted_pixels(unsigned long window) const {
  XConnection d(XOpenDisplay(xvfb_->display().c_str()));
  if (!d) return 0;
  unsigned w = 0, h = 0;
  auto rgba = pixels_of(d.get(), window, w, h);
  if (!rgba) return 0;
  std::map<std::uint32_t, std::size_t> counts;
  for (size_t i = 0; i + 3 < rgba->size(); i += 4) {
    // The casts keep a byte such as 0xff from being sign-extended, which would fill the higher
    // bits and mix up the colours.
    std::uint32_t c = (static_cast<std::uint8_t>((*rgba)[i]) << 16) | (static_cast<std::uint8_t>((*rgba)[i + 1]) << 8) |
                      static_cast<std::uint8_t>((*rgba)[i + 2]);
    ++counts[c];
  }
  std::size_t most = 0;
  for (auto& [c, n] : counts) most = std::max(most, n);
  return rgba->size() / 4 - most;
}

// Returns the tool's exit code, or -1 when the run failed or ended without one.
int DesktopSession::xdotool(std::vector<std::string> args) const {
  base::process::Command cmd("xdotool", std::move(args));
  cmd.set_env("DISPLAY", xvfb_->display());
  auto out = base::process::run(cmd, std::chrono::seconds(30));
  if (!out || !out->status.code) return -1;
  return *out->status.code;
}

// Returns an empty string on success, otherwise a text saying what went wrong. The token is stored
// before the restart so that it is there when the new process starts.
std::string sign_in_across_restart(DesktopSession& session, const std::string& refresh_token) {
  auto store = shell::make_secret_service_store("app.lumenarch.desktop", session.app_data().string());
  if (!store->set("supabase-refresh-token", refresh_token)) return "the keyring refused the token";
  if (!session.restart()) return "no restart: " + session.why();
  const auto end = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    Answer a = session.bridge().request("cloud_auth_snapshot", "{}", 10s);
    // Searches the answer's text as sent, so it relies on compact JSON without a space after the
    // colon.
    if (a.ok && a.json.find(R"("logged_in":true)") != std::string::npos) return {};
    // Tested after the request, so there is at least one try and the last answer can serve as the
    // failure text. A slow last request can run up to 10 s past the end.
    if (std::chrono::steady_clock::now() > end) return a.ok ? a.json : a.error;
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace lumenarch::testing
