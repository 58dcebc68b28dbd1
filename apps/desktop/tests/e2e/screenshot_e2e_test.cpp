// The screenshot windows through the bridge: the window registry's
// operations, the inline commands, and captures of a real X server.
#include <gtest/gtest.h>
#include <png.h>

#include "base/process.hpp"
#include "support/bridge_client.hpp"
#include "support/desktop_instance.hpp"
#include "support/processes.hpp"
#include "support/test_support.hpp"
#include "support/xvfb_server.hpp"

namespace lumenarch::e2e {
namespace {

using namespace lumenarch::testing;

// The pixel at (x, y) of a PNG, as "r,g,b,a".
std::string pixel(const std::string& png, unsigned x, unsigned y) {
  // The version field has to be set before the first libpng call, which checks it. Reading the
  // header fills in the size, and asking for RGBA afterwards makes libpng convert the image to
  // four bytes a pixel whatever the file stores.
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  // A failure returns a text that can never equal an "r,g,b,a" value, so the caller's comparison
  // fails and prints the reason.
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) return "<not a png>";
  img.format = PNG_FORMAT_RGBA;
  std::string out(PNG_IMAGE_SIZE(img), '\0');
  if (!png_image_finish_read(&img, nullptr, out.data(), 0, nullptr)) return "<unreadable>";
  // Rows are packed without padding, since the read got a row stride of 0. Pixel (199, 99) of a
  // 200 by 100 image starts at (99 * 200 + 199) * 4 = 79996, the last four of 80000 bytes. The
  // caller must keep x and y inside the image.
  auto* p = reinterpret_cast<const unsigned char*>(out.data()) + (y * img.width + x) * 4;
  return std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]) + "," + std::to_string(p[3]);
}

// The session goes in without added quotes, so it must already be JSON text, as the payload of a
// screenshot-session event is.
std::string session_args(const std::string& session) { return R"({"session":)" + session + "}"; }

// One table drives a single instance that has no display to talk to. Main still answers with a
// size, a position and the focus, so these come from the window registry and need no X server.
TEST(ScreenshotE2E, TheMainWindowAndTheInlineCommandsWithoutAScreen) {
  TempDir home;
  DesktopInstance inst(home.path(), home / "b.sock", {}, {"DISPLAY="});
  ASSERT_TRUE(inst.wait_for_output("bridge listening on")) << inst.output();
  BridgeClient c(home / "b.sock");
  Caller snip{"snip-0"};

  struct Case {
    const char* name;
    // A default Caller speaks as main; the other rows name the window whose rights or existence
    // they test.
    Caller caller;
    const char* cmd;
    const char* args;
    std::string answer;  // the ok value's text, or "err:" and the text
  } cases[] = {
      {"labels", {}, "shell.window.list_all", "{}", R"(["main"])"},
      {"main's size", {}, "shell.window.inner_size", "{}", R"({"height":800.0,"width":1280.0})"},
      {"main's position", {}, "shell.window.inner_position", "{}", R"({"x":0.0,"y":0.0})"},
      {"main is visible", {}, "shell.window.is_visible", "{}", "true"},
      {"main has the focus", {}, "shell.window.is_focused", "{}", "true"},
      {"main's title", {}, "shell.window.title", "{}", R"("Lumenarch")"},
      {"a window the registry does not hold", snip, "shell.window.is_visible", "{}", "err:window not found: snip-0"},
      {"recording from main", {}, "screenshot_record_shortcut", R"({"recording":true})", "null"},
      {"recording from a snip window", snip, "screenshot_record_shortcut", R"({"recording":true})",
       "err:仅主窗口可录入快捷键"},
      {"recording with a text", {}, "screenshot_record_shortcut", R"({"recording":"on"})",
       "err:invalid args `recording` for command `screenshot_record_shortcut`: invalid type: string \"on\", "
       "expected a boolean"},
      {"main's session", {}, "screenshot_session", "{}", "null"},
      {"main's image", {}, "screenshot_image", R"({"session":"x"})", "err:截图已结束"},
      {"show from a settings window", {"settings"}, "screenshot_show", R"({"session":"x"})",
       "err:此窗口不能使用截图工具"},
      // Without a display the saved keys could not be registered at start-up.
      {"shortcut status", {"pin-1"}, "screenshot_shortcut_status", "{}",
       R"({"error":"快捷键无法注册，可能已被其他程序占用：no X display: DISPLAY is not set"})"},
      {"start without a screen", {}, "screenshot_start", "{}", "err:没有可截图的屏幕"},
      // The failed start cleared the flag, so this one is tried again.
      {"start again", {"pin-1"}, "screenshot_start", "{}", "err:没有可截图的屏幕"},
      {"start from a settings window", {"settings"}, "screenshot_start", "{}", "err:此窗口不能使用截图工具"},
      {"cancel", {}, "screenshot_cancel", "{}", "null"},
      {"close main", {}, "shell.window.close", "{}", "null"},
      {"no window left", {"pin-1"}, "shell.window.list_all", "{}", "[]"},
  };
  // The rows share one running program and their order matters: the second start needs the failed
  // one before it, and closing main must come last but one, because the final row expects an empty
  // list.
  for (const Case& k : cases) {
    Answer a = c.request_as(k.caller, k.cmd, k.args);
    // Success and failure fold into one text, so a row that expects a value also fails, with the
    // message shown, when the command is refused.
    EXPECT_EQ(a.ok ? a.json : "err:" + a.error, k.answer) << k.name;
  }
}

TEST(ScreenshotE2E, AnUnreachableServerEndsTheStartEachTime) {
  TempDir home;
  // Here DISPLAY names a server, so the start gets as far as connecting and fails there, with
  // another error than the one for no screen at all.
  DesktopInstance inst(home.path(), home / "b.sock", {}, {"DISPLAY=:4093"});
  ASSERT_TRUE(inst.wait_for_output("bridge listening on")) << inst.output();
  BridgeClient c(home / "b.sock");
  // Both starts reach the server: the first one's failure cleared the flag.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(c.request("screenshot_start").error, "CGGetActiveDisplayList failed: cannot open display \":4093\"") << i;
}

// Follows one session from start to cancel on two monitors, then a start with one monitor less,
// and last the closing of main. Each stage builds on the windows the stage before it left.
TEST(ScreenshotE2E, ACaptureOfTwoMonitors) {
  XvfbServer x(300, 100);
  ASSERT_TRUE(x.started());
  // The second monitor sits 20 pixels lower than the first, so a capture or window that ignored
  // the vertical offset would give a wrong position or height.
  ASSERT_TRUE(x.set_monitors({{0, 0, 200, 100}, {200, 20, 100, 80}}));
  ASSERT_TRUE(x.paint({0, 0, 200, 100}, 0xff, 0x00, 0x00));
  // The three channels differ, so a swap of red and blue would show: 0x10, 0x80, 0xf0 must come
  // back as 16,128,240.
  ASSERT_TRUE(x.paint({200, 0, 100, 100}, 0x10, 0x80, 0xf0));
  TempDir home;
  DesktopInstance inst(home.path(), home / "b.sock", {}, {"DISPLAY=" + x.display()});
  ASSERT_TRUE(inst.wait_for_output("bridge listening on")) << inst.output();
  BridgeClient c(home / "b.sock");

  ASSERT_EQ(c.request("screenshot_start").json, "null");
  // One event comes for each monitor's window, and the windows can be asked for their images once
  // these have arrived.
  ASSERT_TRUE(c.wait_events("screenshot-session", 2));
  auto events = c.take_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].window, "snip-0");
  EXPECT_EQ(events[1].window, "snip-1");
  std::string session = events[0].payload;
  // Both windows belong to the same session, so one id serves for either image and for the cancel.
  EXPECT_EQ(events[1].payload, session);
  EXPECT_EQ(c.request("shell.window.list_all").json, R"(["main","snip-0","snip-1"])");

  Caller snip1{"snip-1"};
  EXPECT_EQ(c.request_as(snip1, "shell.window.inner_position").json, R"({"x":200.0,"y":20.0})");
  EXPECT_EQ(c.request_as(snip1, "shell.window.inner_size").json, R"({"height":80.0,"width":100.0})");
  // The start leaves the window hidden; it appears when screenshot_show is called for it further
  // down.
  EXPECT_EQ(c.request_as(snip1, "shell.window.is_visible").json, "false");
  Answer image = c.request_as(snip1, "screenshot_image", session_args(session));
  ASSERT_TRUE(image.bytes) << image.error;
  // Pixel (10, 10) of this image is (210, 30) on the whole screen, inside the blue area.
  EXPECT_EQ(pixel(*image.bytes, 10, 10), "16,128,240,255");
  Answer first = c.request_as({"snip-0"}, "screenshot_image", session_args(session));
  ASSERT_TRUE(first.bytes) << first.error;
  // This is the last pixel of the first monitor. An image shifted by one column to the right would
  // show blue here.
  EXPECT_EQ(pixel(*first.bytes, 199, 99), "255,0,0,255");

  // The bridge tool writes the bytes themselves.
  auto tool = base::process::run(
      base::process::Command(LUMENARCH_BRIDGE_BIN, {"--socket", (home / "b.sock").string(), "--window", "snip-1",
                                                    "screenshot_image", session_args(session)}),
      std::chrono::seconds(20));
  ASSERT_TRUE(tool);
  EXPECT_EQ(tool->status.code, 0);
  // Equal to the byte: the tool may add no line end and change no encoding, or the PNG on its
  // output would be damaged.
  EXPECT_EQ(tool->stdout_data, *image.bytes);

  EXPECT_EQ(c.request_as(snip1, "screenshot_show", session_args(session)).json, "null");
  EXPECT_EQ(c.request_as(snip1, "shell.window.is_visible").json, "true");
  EXPECT_EQ(c.request_as(snip1, "shell.window.is_focused").json, "true");

  // A second start while the windows show is ignored.
  EXPECT_EQ(c.request("screenshot_start").json, "null");
  // The mark closes the wait. Events of a new session would have come before it, so finding the
  // mark alone shows that the second start sent none.
  EXPECT_EQ(c.request("shell.event.emit", R"({"event":"test://mark"})").json, "null");
  ASSERT_TRUE(c.wait_events("test://mark", 1));
  events = c.take_events();
  ASSERT_EQ(events.size(), 1u);
  // An event emitted to everyone carries no window label, unlike the session events above.
  EXPECT_EQ(events[0].window, std::nullopt);

  // The cancel comes from snip-0 but ends the session for both windows: two events follow, each
  // with a null session.
  EXPECT_EQ(c.request_as({"snip-0"}, "screenshot_cancel", session_args(session)).json, "null");
  ASSERT_TRUE(c.wait_events("screenshot-session", 2));
  for (const Event& e : c.take_events()) EXPECT_EQ(e.payload, "null") << *e.window;
  // The answer is "false" and not "window not found", so the cancel hides the window and keeps it
  // registered.
  EXPECT_EQ(c.request_as(snip1, "shell.window.is_visible").json, "false");

  // One monitor now: the next start destroys snip-1.
  ASSERT_TRUE(x.set_monitors({{0, 0, 300, 100}}));
  EXPECT_EQ(c.request("screenshot_start").json, "null");
  EXPECT_EQ(c.request("shell.window.list_all").json, R"(["main","snip-0"])");

  // Closing main ends the session and its snip windows go.
  EXPECT_EQ(c.request("shell.window.close").json, "null");
  // The snip windows may go a little after the close has answered, hence the polling. The caller
  // is pin-1 because main no longer exists.
  EXPECT_TRUE(eventually([&] { return c.request_as({"pin-1"}, "shell.window.list_all").json == "[]"; },
                         std::chrono::seconds(10)));
}

// No screenshot_start is sent in this test, so the snip windows it finds can only come from
// start-up.
TEST(ScreenshotE2E, SnipWindowsArePreparedHiddenAtStartUp) {
  XvfbServer x(200, 100);
  ASSERT_TRUE(x.started());
  ASSERT_TRUE(x.set_monitors({{0, 0, 100, 100}, {100, 0, 100, 100}}));
  TempDir home;
  DesktopInstance inst(home.path(), home / "b.sock", {}, {"DISPLAY=" + x.display()});
  ASSERT_TRUE(inst.wait_for_output("bridge listening on")) << inst.output();
  BridgeClient c(home / "b.sock");
  // A cancel waits for the pre-creation, which holds the capture lock.
  ASSERT_EQ(c.request("screenshot_cancel").json, "null");
  EXPECT_EQ(c.request("shell.window.list_all").json, R"(["main","snip-0","snip-1"])");
  EXPECT_EQ(c.request_as({"snip-1"}, "shell.window.is_visible").json, "false");
}

}  // namespace
}  // namespace lumenarch::e2e
