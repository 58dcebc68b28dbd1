// The desktop services on a real X server with the real tools: key grabs
// pressed through XTest, xclip and zenity.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/process.hpp"
#include "commands/capture/screenshot.hpp"
#include "commands/capture/screenshot_shortcuts.hpp"
#include "shell/asio_runtime.hpp"
#include "shell/child_wait.hpp"
#include "shell/dialogs.hpp"
#include "shell/pasteboard.hpp"
#include "shell/shortcuts.hpp"
#include "support/test_app.hpp"
#include "support/test_support.hpp"
#include "support/xvfb_server.hpp"

// Last: Xlib's macros would rename what the headers above declare.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

namespace lumenarch::shell {
namespace {

using lumenarch::testing::ScopedEnv;

// Polls every 5 ms until the condition holds or the limit has passed. The condition is tried
// before the clock is read, so it runs at least once and a condition that is already true returns
// without sleeping.
template <class Cond>
bool eventually(Cond cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A separate connection to the test's X server, acting as another client. The display is null if
// it could not be opened, so tests assert it before calling a method.
struct XClient {
  Display* d;
  explicit XClient(const std::string& name) : d(XOpenDisplay(name.c_str())) {}
  ~XClient() {
    if (d) XCloseDisplay(d);
  }
  // XTest input passes through the server like that of a real keyboard, so it triggers key grabs,
  // which events sent with XSendEvent do not. The flush is needed because Xlib would otherwise
  // keep both requests in its buffer.
  void tap(KeySym key) {
    const KeyCode code = XKeysymToKeycode(d, key);
    XTestFakeKeyEvent(d, code, True, 0);
    XTestFakeKeyEvent(d, code, False, 0);
    XFlush(d);
  }
  // Tells whether a direct child of the root window is on screen. The search stops at the first
  // viewable one, and the child list, which Xlib allocated, is freed on the way out.
  bool mapped_window() {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) return false;
    bool found = false;
    for (unsigned i = 0; i < n && !found; ++i) {
      XWindowAttributes a;
      found = XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable;
    }
    if (children) XFree(children);
    return found;
  }
};

// Starts a virtual X server for each test and points DISPLAY at it. The server is declared first
// because the next member reads its name. WAYLAND_DISPLAY is removed so that toolkits such as GTK
// do not prefer a Wayland session of the person running the tests.
class X11Desktop : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(x.started()); }

  lumenarch::testing::XvfbServer x{320, 200};
  ScopedEnv display{"DISPLAY", x.display().c_str()};
  ScopedEnv wayland{"WAYLAND_DISPLAY", nullptr};
  lumenarch::testing::TestApp app;
};

TEST_F(X11Desktop, APressOfTheGrabbedKeyStartsACapture) {
  auto st = std::make_shared<commands::screenshot::ScreenshotState>();
  app.state().manage(st);
  // The screen is 4 by 4 pixels, and its 64 bytes make four for each pixel.
  app.platform_.screen_capture.set_displays({{{0, 0, 4, 4}, 4, 4, std::string(64, '\x20')}});
  X11Shortcuts keys;
  const Shortcut f1{0, XK_F1};
  ASSERT_TRUE(keys.register_shortcut(app, f1, [this](const Shortcut& s, KeyState k) {
    commands::screenshot::on_shortcut(app, s, k);
  }));
  EXPECT_TRUE(keys.is_registered(f1));
  XClient client(x.display());
  ASSERT_TRUE(client.d);
  client.tap(XK_F1);
  // The press travels through the X server before the handler hears of it, so the capture is
  // waited for instead of being expected at once.
  EXPECT_TRUE(eventually([&] { return app.platform_.screen_capture.captures() == 1; }));
  ASSERT_TRUE(keys.unregister(f1));
  EXPECT_FALSE(keys.is_registered(f1));
}

TEST_F(X11Desktop, AKeyAnotherClientGrabbedIsRefused) {
  XClient other(x.display());
  ASSERT_TRUE(other.d);
  XGrabKey(other.d, XKeysymToKeycode(other.d, XK_F5), 0, DefaultRootWindow(other.d), False, GrabModeAsync,
           GrabModeAsync);
  // Waits until the server has handled the grab. Without this the registration below, on its own
  // connection, could arrive first and win the key.
  XSync(other.d, False);
  X11Shortcuts keys;
  Status r = keys.register_shortcut(app, Shortcut{0, XK_F5}, [](const Shortcut&, KeyState) {});
  ASSERT_FALSE(r);
  // BadAccess is the X error for a key combination that another client has already grabbed.
  EXPECT_NE(r.error().display().find("BadAccess"), std::string::npos) << r.error().display();
  EXPECT_FALSE(keys.is_registered(Shortcut{0, XK_F5}));
  // The same key with a modifier is free.
  EXPECT_TRUE(keys.register_shortcut(app, Shortcut{kModShift, XK_F5}, [](const Shortcut&, KeyState) {}));

  // The toolkit's error traps on the main thread swap Xlib's one handler
  // for their own, which drops errors of displays it did not open; a
  // refusal still reaches the registration meanwhile.
  XErrorHandler before = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Status during = keys.register_shortcut(app, Shortcut{0, XK_F5}, [](const Shortcut&, KeyState) {});
  // Put back before the assertions, since a failing ASSERT would leave the test with the
  // swallowing handler still installed for the whole process.
  XSetErrorHandler(before);
  ASSERT_FALSE(during);
  EXPECT_NE(during.error().display().find("BadAccess"), std::string::npos) << during.error().display();
  EXPECT_FALSE(keys.is_registered(Shortcut{0, XK_F5}));
}

TEST_F(X11Desktop, WithoutADisplayEveryRegistrationIsRefused) {
  // Hides the fixture's DISPLAY for this test only; the earlier value returns when the scope ends.
  ScopedEnv none{"DISPLAY", nullptr};
  X11Shortcuts keys;
  Status r = keys.register_shortcut(app, Shortcut{0, XK_F1}, [](const Shortcut&, KeyState) {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "no X display: DISPLAY is not set");
}

TEST_F(X11Desktop, XclipWritesAnImageAndReadsItBack) {
  auto clipboard = SystemPasteboard().general();
  ASSERT_TRUE(clipboard) << clipboard.error().display();
  // Only the first eight bytes are those of a PNG. The rest is plain text, so the bytes must pass
  // through the clipboard without being decoded.
  const std::string png = "\x89PNG\r\n\x1a\n-not-decoded-here";
  // The coroutine runs on the app's runtime, and the future lets this thread wait for its result.
  auto write = boost::asio::co_spawn(runtime_io(app.runtime()), (*clipboard)->write_png(app.runtime(), png),
                                     boost::asio::use_future);
  ASSERT_TRUE(write.get());
  // xclip's parent ends before the selection server it forked has told the
  // display it owns the clipboard; a person's paste comes long after, this
  // read may come first, so it asks until the image is offered.
  Result<std::optional<ClipboardImage>> image = std::optional<ClipboardImage>();
  ASSERT_TRUE(eventually([&] {
    auto read = boost::asio::co_spawn(runtime_io(app.runtime()), (*clipboard)->read_image(app.runtime()),
                                      boost::asio::use_future);
    image = read.get();
    // An error ends the wait as well, so that the assertion below can print it instead of the wait
    // running out.
    return !image || image->has_value();
  }, std::chrono::seconds(10)));
  ASSERT_TRUE(image) << image.error().display();
  ASSERT_TRUE(*image);
  EXPECT_EQ(**image, (ClipboardImage{ClipboardImage::Type::Png, png}));
}

TEST_F(X11Desktop, ZenityShowsTheSaveDialogUntilItIsCancelled) {
  // Noted before the dialog starts, so that its process group can be told from those already
  // there.
  const std::vector<pid_t> before = base::process::live_groups();
  ZenityDialogs dialogs;
  FileDialog save;
  save.filters = {{"PNG 图片", {"png"}}};
  save.default_path = "截图-20231115-061320.png";
  // Shared with the coroutine, which can then still set its answer if a failed assertion has
  // already ended the test body.
  auto answer = std::make_shared<std::promise<std::string>>();
  // The lambda captures nothing and takes everything as parameters. A coroutine's frame keeps its
  // parameters, while captures live in the lambda object, which is gone once this statement ends.
  TaskHandle task = spawn_task(app.runtime(), [](Runtime& rt, ZenityDialogs& d, FileDialog f,
                                                 std::shared_ptr<std::promise<std::string>> out)
                                                  -> boost::asio::awaitable<void> {
    auto ask = d.save(rt, std::move(f));
    auto r = co_await std::move(ask);
    out->set_value(r ? "answered" : r.error().display());
  }(app.runtime(), dialogs, save, answer));

  // The new process group, once its leader runs zenity.
  pid_t group = 0;
  std::string args;
  // The group can exist before its leader has become zenity, and until then the command line is
  // that of another program. The wait therefore goes on until the line starts with "zenity ".
  ASSERT_TRUE(eventually([&] {
    for (pid_t g : base::process::live_groups()) {
      if (std::find(before.begin(), before.end(), g) != before.end()) continue;
      std::ifstream cmdline("/proc/" + std::to_string(g) + "/cmdline");
      args.assign(std::istreambuf_iterator<char>(cmdline), std::istreambuf_iterator<char>());
      // The kernel ends each argument with a NUL byte. Turning these into spaces makes the text
      // comparable and explains the trailing space in the expected line.
      std::replace(args.begin(), args.end(), '\0', ' ');
      if (args.starts_with("zenity ")) group = g;
    }
    return group != 0;
  }));
  EXPECT_EQ(args, "zenity --file-selection --save --confirm-overwrite --filename=截图-20231115-061320.png "
                  "--file-filter=PNG 图片 | *.png ");
  XClient client(x.display());
  ASSERT_TRUE(client.d);
  // Waits for the dialog to be on screen, so the cancellation below meets a running dialog and not
  // one still starting.
  ASSERT_TRUE(eventually([&] { return client.mapped_window(); })) << "zenity showed no dialog";
  EXPECT_EQ(::kill(group, 0), 0);

  task.cancel();
  auto done = answer->get_future();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Cancelling the task does not drop the coroutine silently: the save call returns an error, and
  // that text reaches the promise.
  EXPECT_EQ(done.get(), child_run_cancelled().display());
  // The whole group is probed, not just its leader, so children of zenity count too. The end may
  // come a little after the answer, hence the polling.
  EXPECT_TRUE(eventually([&] { return ::kill(-group, 0) != 0 && errno == ESRCH; }));
}

}  // namespace
}  // namespace lumenarch::shell
