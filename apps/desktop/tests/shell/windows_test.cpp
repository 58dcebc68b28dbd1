/*
 * Drives RecordingWindows, a registry without a window system, through focus changes, drag
 * requests and refusals. The window() helper sets the two flags that decide whether a new or shown
 * window takes the focus, and handlers turn events into words so that their order can be compared.
 * Some refusals come from the registry's own checks and others are planted by a test beforehand.
 */
#include "shell/windows.hpp"

#include <gtest/gtest.h>

namespace lumenarch::shell {
namespace {

WindowConfig window(std::string label, bool visible, bool focus = true) {
  WindowConfig w;
  w.label = std::move(label);
  w.visible = visible;
  w.focus = focus;
  return w;
}

std::string name_of(WindowEvent e) {
  // There is no default case, so a compiler can warn when a new event is missing here.
  switch (e) {
    case WindowEvent::Focused: return "focused";
    case WindowEvent::Unfocused: return "unfocused";
    case WindowEvent::Destroyed: return "destroyed";
  }
  return "?";
}

TEST(Windows, FocusFollowsShowHideAndDestroy) {
  RecordingWindows w;
  std::vector<std::string> heard;
  ASSERT_TRUE(w.create(window("main", true)));
  ASSERT_TRUE(w.on_event("main", [&](WindowEvent e) { heard.push_back(name_of(e)); }));
  // Both later windows start hidden, so creating them leaves the focus on "main" whatever their
  // focus flag says.
  ASSERT_TRUE(w.create(window("snip-0", false, false)));
  ASSERT_TRUE(w.create(window("pin-1", false)));
  EXPECT_TRUE(*w.is_focused("main"));

  // A window built not to take the focus keeps it away only until asked.
  ASSERT_TRUE(w.show("snip-0"));
  EXPECT_TRUE(*w.is_focused("main"));
  ASSERT_TRUE(w.set_focus("snip-0"));
  EXPECT_FALSE(*w.is_focused("main"));
  // This window was built with its focus flag set, so showing it is enough to take the focus from
  // snip-0.
  ASSERT_TRUE(w.show("pin-1"));
  EXPECT_TRUE(*w.is_focused("pin-1"));
  EXPECT_FALSE(*w.is_focused("snip-0"));

  EXPECT_EQ(w.set_focus("nowhere").error().display(), "window not found: nowhere");
  ASSERT_TRUE(w.hide("snip-0"));
  // A hidden window cannot be given the focus, even one that held it earlier.
  EXPECT_FALSE(w.set_focus("snip-0"));
  // The label is still in use, so a second window with it is refused.
  EXPECT_FALSE(w.create(window("pin-1", false)));

  ASSERT_TRUE(w.destroy("main"));
  // The loss was heard once, when snip-0 took the focus. By the time of its destroy "main" no
  // longer held it, so only "destroyed" follows.
  EXPECT_EQ(heard, (std::vector<std::string>{"unfocused", "destroyed"}));
  EXPECT_EQ(w.labels(), (std::vector<std::string>{"snip-0", "pin-1"}));
  EXPECT_FALSE(w.destroy("main"));
}

// Moving by the pointer is the window system's: a registry without one
// says so, after the checks every window operation makes.
TEST(Windows, DraggingNeedsAShownWindowAndAWindowSystem) {
  RecordingWindows w;
  ASSERT_TRUE(w.create(window("pin-1", true)));
  ASSERT_TRUE(w.create(window("snip-0", false)));
  // Each case passes one check more than the one before: the window exists, then it is visible,
  // and then only the lack of a window system is left to refuse it.
  const struct {
    const char* name;
    const char* label;
    const char* error;
  } cases[] = {
      {"no such window", "pin-9", "window not found: pin-9"},
      {"a hidden window", "snip-0", "window snip-0 is not visible"},
      {"a shown window, no window system", "pin-1", "moving a window with the pointer needs the desktop form"},
  };
  for (const auto& c : cases) {
    Status st = w.start_dragging(c.label);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().display(), c.error) << c.name;
  }
}

TEST(Windows, ARecordingRegistryRefusesWhatItIsTold) {
  RecordingWindows w;
  ASSERT_TRUE(w.create(window("snip-0", false)));
  ASSERT_TRUE(w.create(window("snip-1", false)));
  // The refusal is tied to one operation on one label, so hiding snip-0 still works.
  w.refuse(WindowOp::Hide, "snip-1", "cannot hide");
  EXPECT_TRUE(w.hide("snip-0"));
  EXPECT_EQ(w.hide("snip-1").error().display(), "cannot hide");
  // The refused hide is listed too: the record holds what was attempted, not only what succeeded.
  EXPECT_EQ(w.operations(), (std::vector<std::string>{"create snip-0", "create snip-1", "hide snip-0", "hide snip-1"}));
  // A refused destroy leaves the window and its handlers in place.
  w.refuse(WindowOp::Destroy, "", "cannot destroy");
  ASSERT_TRUE(w.on_event("snip-0", [](WindowEvent) {}));
  EXPECT_FALSE(w.destroy("snip-0"));
  EXPECT_EQ(w.handler_count("snip-0"), 1u);
}

}  // namespace
}  // namespace lumenarch::shell
