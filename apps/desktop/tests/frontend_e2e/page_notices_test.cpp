// Notices in the real window: a failure of the rail's pin button is shown
// with its reason on its screen and is gone once the person clicks to
// another screen and back; a capture key another program took before the
// start is told on the shortcuts page with the reason.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "support/screen_test.hpp"

// Last: Xlib's macros would rename what the headers above declare.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace lumenarch::testing {
namespace {

// The text of the notice `selector` finds, once it is drawn.
constexpr std::string_view kHelpers = R"(
const notice = async (what, selector) => {
  const e = await until(what, () => $(selector));
  await frames();
  return e.textContent;
};
)";

// A program per test: one of them needs the display taken before the start.
class PageNotices : public FreshScreenTest {
 protected:
  void TearDown() override {
    // Let go before the display goes with the program.
    other.reset();
    FreshScreenTest::TearDown();
  }

  // Another program's connection to the display.
  std::shared_ptr<Display> other;
};

TEST_F(PageNotices, ARailFailureStaysOnItsScreenOnly) {
  ASSERT_NO_FATAL_FAILURE(begin(ScreenSetup().with_helpers(kHelpers)));
  // A new display's clipboard holds no picture.
  ASSERT_TRUE(click(".rail-item[data-screen=library]"));
  ASSERT_TRUE(click("[data-action=paste-pin]"));
  const std::string shown = page(R"(return await notice("the failure", "[data-capture-error] span");)");
  EXPECT_TRUE(screenshot("notice-on-its-screen"));
  ASSERT_EQ(shown.rfind("err:", 0), std::string::npos) << shown;
  EXPECT_NE(shown, R"("")");
  EXPECT_EQ(shown.find("（）"), std::string::npos) << shown;

  for (const std::string screen : {"projects", "library"}) {
    ASSERT_TRUE(click(".rail-item[data-screen=" + screen + "]"));
    EXPECT_EQ(page(fmt::format(R"(
      await until("the {0} screen", () => $(".rail-item.active[data-screen={0}]"));
      await frames();
      return !$("[data-capture-error]");)", screen)),
              "true")
        << screen;
  }
}

TEST_F(PageNotices, ACaptureKeyTakenBeforeTheStartIsToldOnTheShortcutsPage) {
  // Another program's connection holds F1 from before the start to the end.
  ASSERT_NO_FATAL_FAILURE(begin(ScreenSetup().with_helpers(kHelpers).with_before_start([&](const std::string& display) {
    other.reset(XOpenDisplay(display.c_str()), XCloseDisplay);
    if (!other) return;
    XGrabKey(other.get(), XKeysymToKeycode(other.get(), XK_F1), 0, DefaultRootWindow(other.get()), False, GrabModeAsync,
             GrabModeAsync);
    XSync(other.get(), False);
  })));
  ASSERT_TRUE(other) << "no connection to the display";
  ASSERT_TRUE(click(".rail-item[data-screen=settings]"));
  ASSERT_TRUE(click(".settings-item[data-page=capture]"));
  const std::string shown = page(R"(return await notice("the refusal", "[data-status-error]");)");
  EXPECT_TRUE(screenshot("settings-capture-key-taken"));
  EXPECT_NE(shown.find("快捷键无法注册，可能已被其他程序占用：BadAccess"), std::string::npos) << shown;
  EXPECT_NE(shown.find("(F1)"), std::string::npos) << shown;
}

}  // namespace
}  // namespace lumenarch::testing
