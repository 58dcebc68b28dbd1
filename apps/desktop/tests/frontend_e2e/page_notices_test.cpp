// Notices in the real window: a failure of the rail's pin button is shown
// with its reason on its screen and is gone once the person clicks to
// another screen and back; a capture key another program took before the
// start is told on the shortcuts page with the reason.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/desktop_session.hpp"
#include "support/frontend_page.hpp"

// Last: Xlib's macros would rename what the headers above declare.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace lumenarch::testing {
namespace {

TEST(PageNotices, ARailFailureStaysOnItsScreenOnly) {
  DesktopSession s;
  ASSERT_TRUE(s.ready()) << s.why();
  // A new display's clipboard holds no picture.
  ASSERT_TRUE(click_in_main(s, ".rail-item[data-screen=library]"));
  ASSERT_TRUE(click_in_main(s, "[data-action=paste-pin]"));
  const std::string shown = run_page(s, "main", "", R"(
    const e = await until("the failure", () => $("[data-capture-error] span"));
    await frames();
    return e.textContent;)",
                                     120s);
  auto main = s.window_titled("Lumenarch");
  ASSERT_TRUE(main);
  EXPECT_TRUE(s.screenshot(main->id, artefact("notice-on-its-screen.png")));
  ASSERT_EQ(shown.rfind("err:", 0), std::string::npos) << shown;
  EXPECT_NE(shown, R"("")");
  EXPECT_EQ(shown.find("（）"), std::string::npos) << shown;

  ASSERT_TRUE(click_in_main(s, ".rail-item[data-screen=projects]"));
  EXPECT_EQ(run_page(s, "main", "", R"(
    await until("the projects screen", () => $(".rail-item.active[data-screen=projects]"));
    await frames();
    return !$("[data-capture-error]");)",
                     120s),
            "true");
  ASSERT_TRUE(click_in_main(s, ".rail-item[data-screen=library]"));
  EXPECT_EQ(run_page(s, "main", "", R"(
    await until("the library screen", () => $(".rail-item.active[data-screen=library]"));
    await frames();
    return !$("[data-capture-error]");)",
                     120s),
            "true");
  if (HasFailure()) keep_failure(s);
}

TEST(PageNotices, ACaptureKeyTakenBeforeTheStartIsToldOnTheShortcutsPage) {
  // Another program's connection holds F1 from before the start to the end.
  std::shared_ptr<Display> other;
  DesktopSessionOptions o;
  o.before_start = [&](const std::string& display) {
    other.reset(XOpenDisplay(display.c_str()), XCloseDisplay);
    if (!other) return;
    XGrabKey(other.get(), XKeysymToKeycode(other.get(), XK_F1), 0, DefaultRootWindow(other.get()), False, GrabModeAsync,
             GrabModeAsync);
    XSync(other.get(), False);
  };
  DesktopSession s(o);
  // Let go before the display goes with the session.
  struct LetGo {
    std::shared_ptr<Display>& x;
    ~LetGo() { x.reset(); }
  } let_go{other};
  ASSERT_TRUE(other) << "no connection to the display";
  ASSERT_TRUE(s.ready()) << s.why();
  ASSERT_TRUE(click_in_main(s, ".rail-item[data-screen=settings]"));
  ASSERT_TRUE(click_in_main(s, ".settings-item[data-page=capture]"));
  const std::string shown = run_page(s, "main", "", R"(
    const e = await until("the refusal", () => $("[data-status-error]"));
    await frames();
    return e.textContent;)",
                                     120s);
  auto main = s.window_titled("Lumenarch");
  ASSERT_TRUE(main);
  EXPECT_TRUE(s.screenshot(main->id, artefact("settings-capture-key-taken.png")));
  EXPECT_NE(shown.find("快捷键无法注册，可能已被其他程序占用：BadAccess"), std::string::npos) << shown;
  EXPECT_NE(shown.find("(F1)"), std::string::npos) << shown;
  if (HasFailure()) keep_failure(s);
}

}  // namespace
}  // namespace lumenarch::testing
