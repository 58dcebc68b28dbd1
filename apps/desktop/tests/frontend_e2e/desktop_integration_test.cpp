// The program on a desktop as a user has it: a window manager that guards the
// focus, videos as cameras and phones record them.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/process.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/desktop_session.hpp"
#include "support/frontend_page.hpp"
#include "support/processes.hpp"

// After the program's headers: Xlib's macros (Bool, Status) would clash with them.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace lumenarch::testing {
namespace {

namespace fs = std::filesystem;

// Runs the real program in a DesktopSession and judges it from outside, by what the window manager
// publishes as X properties and by scripts run in its page. The second-launch tests share one
// fixture: the main window's id is noted, openbox takes the screen, another program's window gets
// the focus, and a second instance on the same home must exit before the main window is checked.
// Nearly every step is asynchronous across processes, so state is polled before the next step
// relies on it. The video test has its own session and goes from a generated file through import
// and a double click to the media element's state.
struct XCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

// A window property of 32-bit items on `w`; none when unset.
std::optional<std::vector<unsigned long>> property(Display* d, Window w, const char* name, Atom type) {
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // Success alone is not enough: Xlib also returns it for an unset property, with format 0. A
  // property of another type comes back with no items, so callers check for an empty list too. At
  // most 64 items are read.
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 64, False, type, &actual, &format, &count, &after,
                         &data) != Success ||
      !data || format != 32) {
    if (data) XFree(data);
    return std::nullopt;
  }
  // Xlib hands over format 32 items as C longs, 8 bytes each on 64-bit Linux, so a cast to a
  // 32-bit type would misread them.
  auto* longs = reinterpret_cast<unsigned long*>(data);
  std::vector<unsigned long> out(longs, longs + count);
  XFree(data);
  return out;
}

// What the window manager says of the screen, read anew on each call.
class WindowManagerView {
 public:
  // XOpenDisplay gives null on failure, and the other methods use the connection unchecked, so
  // open() has to be asked first.
  explicit WindowManagerView(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
  bool open() const { return d_ != nullptr; }
  bool managed() const {
    auto check = property(d_.get(), DefaultRootWindow(d_.get()), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
    return check && !check->empty() && (*check)[0] != 0;
  }
  unsigned long active() const {
    auto a = property(d_.get(), DefaultRootWindow(d_.get()), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    // 0 stands for both an unset property and no active window; callers comparing ids must allow
    // for it.
    return a && !a->empty() ? (*a)[0] : 0;
  }
  bool hidden(unsigned long w) const {
    auto states = property(d_.get(), w, "_NET_WM_STATE", XA_ATOM);
    const Atom hidden = XInternAtom(d_.get(), "_NET_WM_STATE_HIDDEN", False);
    // A window without the property has no states, so it counts as not hidden.
    if (!states) return false;
    for (unsigned long s : *states)
      if (s == hidden) return true;
    return false;
  }

 private:
  std::unique_ptr<Display, XCloser> d_;
};

class SecondLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session = std::make_unique<DesktopSession>();
    ASSERT_TRUE(session->ready()) << session->why();
    auto main = session->window_titled("Lumenarch");
    ASSERT_TRUE(main) << "no main window";
    // Taken before openbox runs. Being reparented into a frame does not change a client window's
    // id, so it can still be compared with the active window later.
    main_id = main->id;
    // The window manager takes over the windows already on the screen.
    base::process::Command wm("openbox", {"--sm-disable"});
    wm.set_env("DISPLAY", session->display());
    wm.set_env("HOME", session->home().string());
    auto started = base::process::Child::spawn(wm);
    ASSERT_TRUE(started) << started.error().display();
    openbox = std::make_unique<base::process::Child>(std::move(*started));
    view = std::make_unique<WindowManagerView>(session->display());
    ASSERT_TRUE(view->open());
    // Spawning returns before openbox has claimed the root window; until then there is no active
    // window or hidden state to read.
    ASSERT_TRUE(eventually([&] { return view->managed(); })) << "openbox did not take the screen";
  }
  void TearDown() override {
    if (HasFailure() && session) keep_failure(*session);
  }

  // Another program's window, which the window manager focuses as it comes.
  void another_window_on_top() {
    const fs::path file = session->home() / "other.txt";
    write_file(file, "x");
    base::process::Command cmd(LUMENARCH_DRAG_SOURCE, {"40", "40", file.string()});
    cmd.set_env("DISPLAY", session->display());
    auto started = base::process::Child::spawn(cmd);
    ASSERT_TRUE(started) << started.error().display();
    other = std::make_unique<base::process::Child>(std::move(*started));
    // Ruling out main_id alone would pass at once while nothing is active, since active() is then
    // 0.
    ASSERT_TRUE(eventually([&] { return view->active() != 0 && view->active() != main_id; }))
        << "the other window never took the focus";
  }

  void launch_again() {
    DesktopInstance second(session->home(), session->home() / "b.sock", {}, {"DISPLAY=" + session->display()});
    // Exit code 0 within the limit shows that the second launch ended by itself instead of staying
    // as another running program.
    EXPECT_EQ(second.wait_exit(60s), 0) << second.output();
  }

  // Members are destroyed in reverse order, so the X connection and both child handles go before
  // the session whose display they use.
  std::unique_ptr<DesktopSession> session;
  std::unique_ptr<base::process::Child> openbox, other;
  std::unique_ptr<WindowManagerView> view;
  unsigned long main_id = 0;
};

TEST_F(SecondLaunchTest, RaisesTheMainWindowFromUnderAnotherProgramsWindow) {
  another_window_on_top();
  launch_again();
  EXPECT_TRUE(eventually([&] { return view->active() == main_id; }))
      << fmt::format("active window {:#x}, main {:#x}", view->active(), main_id);
}

TEST_F(SecondLaunchTest, BringsBackAMinimisedMainWindowFocused) {
  another_window_on_top();
  ASSERT_EQ(session->xdotool({"windowminimize", std::to_string(main_id)}), 0);
  // Without this wait the relaunch could come before the minimising, and the test would pass
  // without restoring anything.
  ASSERT_TRUE(eventually([&] { return view->hidden(main_id); })) << "the window was not minimised";
  launch_again();
  EXPECT_TRUE(eventually([&] { return view->active() == main_id && !view->hidden(main_id); }))
      << fmt::format("active window {:#x}, main {:#x}, hidden {}", view->active(), main_id, view->hidden(main_id));
}

// An H.264 video, the most common kind, plays in the library's preview: the
// web engine decodes it with the system's GStreamer plugins.
TEST(VideoPreviewTest, AnH264VideoPlaysInThePreview) {
  DesktopSession session;
  ASSERT_TRUE(session.ready()) << session.why();
  const fs::path video = session.home() / "海边.mp4";
  // The 320x240 size is what the checks at the end expect to read back from the player.
  base::process::Command ffmpeg("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
                                           "-t", "2", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-movflags",
                                           "+faststart", video.string()});
  auto made = base::process::run(ffmpeg, std::chrono::seconds(120));
  ASSERT_TRUE(made && made->status.success()) << (made ? made->stderr_data : made.error().display());
  const json::Value imported = bridge_call(session, "import_files",
                                           fmt::format(R"({{"sources":[{}]}})", json::to_string(json::Value(video.string()))));
  ASSERT_EQ(imported.as_array().size(), 1u);
  const std::string id = imported[0]["id"].as_string();

  // A double click on its tile, with the real pointer, opens the preview.
  auto main = session.window_titled("Lumenarch");
  ASSERT_TRUE(main);
  const auto at = json::parse(run_page(session, "main", "", fmt::format(R"(
    const tile = await until("the tile", () => $('.tile[data-id="{}"]'));
    tile.scrollIntoView({{ block: "center" }});
    await frames();
    const r = tile.getBoundingClientRect();
    return [r.left + r.width / 2, r.top + r.height / 2];)", id), 180s));
  ASSERT_TRUE(at) << "no tile";
  // The page gives the tile's centre relative to its viewport, so the window's origin is added: a
  // window at 100,50 and a centre at 200,150 give a click at 300,200. One CSS pixel is taken as
  // one screen pixel.
  const int x = main->area.x + static_cast<int>(at->as_array()[0].as_double());
  const int y = main->area.y + static_cast<int>(at->as_array()[1].as_double());
  ASSERT_EQ(session.xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "--repeat", "2", "1"}), 0);

  // Waiting for either a decoded frame or an error lets a decoding failure end the wait and report
  // its code, not just a timeout.
  const std::string played = run_page(session, "main", "", R"(
    const v = await until("the preview's video", () => $("[data-preview] video"));
    await until("the video's first frame or its error", () => v.readyState >= 2 || v.error);
    // With what the engine says it plays, for a failure's message.
    return [v.readyState, v.error ? v.error.code : 0, v.videoWidth, v.videoHeight, $("[data-preview] [role=alert]")?.textContent ?? "",
            v.canPlayType('video/mp4; codecs="avc1.64001e"'), v.currentSrc];)",
                                      180s);
  const auto got = json::parse(played);
  ASSERT_TRUE(got && got->is_array()) << played;
  EXPECT_GE(got->as_array()[0].as_double(), 2) << "readyState; " << played;
  // The script puts 0 where there is no error; real MediaError codes start at 1.
  EXPECT_EQ(got->as_array()[1].as_double(), 0) << "MediaError code; " << played;
  EXPECT_EQ(got->as_array()[2].as_double(), 320) << played;
  EXPECT_EQ(got->as_array()[3].as_double(), 240) << played;
  EXPECT_EQ(got->as_array()[4].as_string(), "") << "the preview's message; " << played;
}

}  // namespace
}  // namespace lumenarch::testing
