/*
 * Captures a virtual X server whose monitors and colours the test has set, and checks placement,
 * size and pixels, then the errors when no display can be opened. DisplayVar points DISPLAY at the
 * wanted server before the capture object is made and puts the old value back when it leaves
 * scope.
 */
#include "shell/screen_capture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/test_support.hpp"
#include "support/xvfb_server.hpp"

namespace lumenarch::shell {
namespace {

// DISPLAY for the length of one test.
class DisplayVar {
 public:
  explicit DisplayVar(const char* value) {
    // Copied into a string, since setenv may invalidate the pointer from getenv. An empty optional
    // means the variable was unset.
    if (const char* old = std::getenv("DISPLAY")) old_ = old;
    if (value) ::setenv("DISPLAY", value, 1);
    else ::unsetenv("DISPLAY");
  }
  ~DisplayVar() {
    if (old_) ::setenv("DISPLAY", old_->c_str(), 1);
    else ::unsetenv("DISPLAY");
  }

 private:
  std::optional<std::string> old_;
};

unsigned char at(const CapturedDisplay& d, unsigned x, unsigned y, unsigned channel) {
  // Rows lie one after another at four bytes a pixel: on a 100 wide display, x 5, y 5, channel 1
  // is byte (5 * 100 + 5) * 4 + 1 = 2021.
  return static_cast<unsigned char>(d.rgba[(y * d.pixel_width + x) * 4 + channel]);
}

TEST(X11ScreenCapture, EachMonitorWithItsPlacementAndPixels) {
  testing::XvfbServer x(300, 100);
  ASSERT_TRUE(x.started());
  ASSERT_TRUE(x.set_monitors({{0, 0, 200, 100}, {200, 20, 100, 80}}));
  ASSERT_TRUE(x.paint({0, 0, 200, 100}, 0xff, 0x00, 0x00));
  ASSERT_TRUE(x.paint({200, 0, 100, 100}, 0x10, 0x80, 0xf0));
  DisplayVar env(x.display().c_str());

  X11ScreenCapture capture;
  auto displays = capture.displays();
  ASSERT_TRUE(displays) << displays.error().display();
  EXPECT_EQ(*displays, (std::vector<DisplayArea>{{0, 0, 200, 100}, {200, 20, 100, 80}}));

  auto shots = capture.capture_all();
  ASSERT_TRUE(shots) << shots.error().display();
  ASSERT_EQ(shots->size(), 2u);
  const CapturedDisplay& second = (*shots)[1];
  EXPECT_EQ(second.pixel_width, 100u);
  EXPECT_EQ(second.pixel_height, 80u);
  ASSERT_EQ(second.rgba.size(), 100u * 80 * 4);
  // Three different colour values, so swapped channels would show.
  EXPECT_EQ(at(second, 5, 5, 0), 0x10);
  EXPECT_EQ(at(second, 5, 5, 1), 0x80);
  EXPECT_EQ(at(second, 5, 5, 2), 0xf0);
  EXPECT_EQ(at(second, 5, 5, 3), 0xff);
  // The last pixel of the first monitor, next to the second one's colour. A region read one column
  // too far right would not be red here.
  EXPECT_EQ(at((*shots)[0], 199, 99, 0), 0xff);
  EXPECT_EQ(at((*shots)[0], 199, 99, 2), 0x00);
}

TEST(X11ScreenCapture, WithoutAReachableServer) {
  struct Case {
    const char* name;
    const char* display;
    std::string text;
  } cases[] = {
      {"DISPLAY unset", nullptr, "没有可截图的屏幕"},
      {"DISPLAY empty", "", "没有可截图的屏幕"},
      {"no server there", ":4093", "CGGetActiveDisplayList failed: cannot open display \":4093\""},
  };
  for (const Case& c : cases) {
    // Made anew in each round, so DISPLAY is restored before the next case.
    DisplayVar env(c.display);
    X11ScreenCapture capture;
    auto shots = capture.capture_all();
    ASSERT_FALSE(shots) << c.name;
    EXPECT_EQ(shots.error().display(), c.text) << c.name;
  }
}

}  // namespace
}  // namespace lumenarch::shell
