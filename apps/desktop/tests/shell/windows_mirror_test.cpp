// What a window-system form hears of the registry's changes, and the focus
// it reports back.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "shell/windows.hpp"

namespace lumenarch::shell {
namespace {

// Refuses nothing and writes each applied change as one line of text, so a test can compare the
// whole sequence, including the state that came with each change.
class MirroringWindows final : public Windows {
 public:
  std::vector<std::string> seen;
  // Makes the protected entry point callable, playing the window system that tells of a focus
  // change. A null label means that none of its windows has the focus.
  void report_focus(const std::string* label) { system_focus(label); }

 protected:
  std::optional<std::string> refusal(WindowOp, std::string_view) override { return std::nullopt; }
  void applied(WindowOp op, const WindowState& s) override {
    // The lock is free here: the form may read the registry.
    bool present = exists(s.config.label);
    seen.push_back(fmt::format("{} {} {}x{} at {},{} {}{}", window_op_name(op), s.config.label, s.size.width,
                               s.size.height, s.position.x, s.position.y, s.visible ? "shown" : "hidden",
                               present ? "" : " gone"));
  }
};

WindowConfig config(std::string label) {
  WindowConfig c;
  c.label = std::move(label);
  c.inner_size = {300, 200};
  return c;
}

TEST(WindowsMirror, EveryChangeThatWentThroughIsHeardAsTheRowStandsAfterIt) {
  MirroringWindows w;
  ASSERT_TRUE(w.create(config("main")));
  ASSERT_TRUE(w.set_position("main", {10, 20}));
  ASSERT_TRUE(w.set_size("main", {640, 480}));
  ASSERT_TRUE(w.hide("main"));
  ASSERT_TRUE(w.show("main"));
  // A negative width and an unknown label are both refused. Neither may appear in the list below,
  // so eight calls leave six lines.
  ASSERT_FALSE(w.set_size("main", {-1, 5}));
  ASSERT_FALSE(w.show("none"));
  ASSERT_TRUE(w.destroy("main"));
  EXPECT_EQ(w.seen, (std::vector<std::string>{
                        "create main 300x200 at 0,0 shown",
                        "set_position main 300x200 at 10,20 shown",
                        "set_size main 640x480 at 10,20 shown",
                        "hide main 640x480 at 10,20 hidden",
                        "show main 640x480 at 10,20 shown",
                        "destroy main 640x480 at 10,20 shown gone",
                    }));
}

TEST(WindowsMirror, FocusReportedByTheSystemReachesTheHandlersAndAsksNothingBack) {
  MirroringWindows w;
  ASSERT_TRUE(w.create(config("main")));
  WindowConfig snip = config("snip-0");
  // Keeps the focus on "main" when this window is created, so the first report below has a focus
  // to take away.
  snip.focus = false;
  ASSERT_TRUE(w.create(snip));
  std::vector<std::string> heard;
  for (std::string label : {"main", "snip-0"})
    ASSERT_TRUE(w.on_event(label, [&heard, label](WindowEvent e) {
      heard.push_back(label + (e == WindowEvent::Focused ? " focused" : e == WindowEvent::Unfocused ? " blurred" : " gone"));
    }));
  // Drops the lines of the two creations, so that anything found at the end must come from the
  // focus reports.
  w.seen.clear();
  std::string s0 = "snip-0", other = "elsewhere";
  w.report_focus(&s0);
  w.report_focus(nullptr);
  w.report_focus(&other);  // not ours: nothing changes
  // The old holder hears of its loss before the new one hears of its gain. The null report then
  // blurs snip-0 alone.
  EXPECT_EQ(heard, (std::vector<std::string>{"main blurred", "snip-0 focused", "snip-0 blurred"}));
  EXPECT_EQ(*w.is_focused("snip-0"), false);
  // A reported focus must not come back as an applied change: a form that acted on it would ask
  // the system for the focus it had just been told of.
  EXPECT_TRUE(w.seen.empty());
}

}  // namespace
}  // namespace lumenarch::shell
