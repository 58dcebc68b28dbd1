// Notices in the real window go with the screen they were given on: a
// failure of the rail's pin button is shown with its reason, and is gone
// once the person clicks to another screen and back.
#include <gtest/gtest.h>

#include <string>

#include "support/desktop_session.hpp"
#include "support/frontend_page.hpp"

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

}  // namespace
}  // namespace lumenarch::testing
