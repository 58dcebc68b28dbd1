/*
 * Exercises screenshots from pixels to windows: the PNG encoder and the pin geometry as plain
 * functions, then the commands sent through the app's dispatch against recorded windows and a fake
 * screen. A start captures the displays, gives each a snip window and enters them in
 * ScreenshotState under one session; by that session the pages fetch their image, ask to be shown
 * and cancel. Pin windows have entries in the same map, but each has its own session and no effect
 * on `capture_active`. The state has to be managed and a main window created before the commands
 * run.
 */
#include "commands/capture/screenshot.hpp"

#include <future>
#include <map>
#include <utility>

#include <gtest/gtest.h>
#include <png.h>

#include "app/dispatch.hpp"
#include "json/parse.hpp"
#include "shell/bridge_wire.hpp"
#include "support/test_app.hpp"
#include "support/table_call.hpp"

namespace lumenarch::commands::screenshot {
namespace {

using testing::ReplyRecorder;
using testing::TestApp;

// A display of w × h at (x, y) filled with one colour.
shell::CapturedDisplay display(int x, int y, unsigned w, unsigned h, unsigned char r) {
  // Area and pixel size are the same numbers, so these displays have a scale of 1. The red byte is
  // the one that varies, which is enough to tell by its pixels which display an image came from.
  std::string px;
  for (unsigned i = 0; i < w * h; ++i) px += std::string{char(r), char(0x20), char(0x40), char(0xff)};
  return {{x, y, w, h}, w, h, px};
}

// The rows libpng reads back from `png`, as RGBA.
std::string decode(const std::string& png, unsigned& w, unsigned& h) {
  // `w` and `h` are written only after a whole read, so a failed decode leaves the caller's zeros
  // and returns a marker text. The row stride of 0 makes libpng pack the rows without padding, as
  // PNG_IMAGE_SIZE counts them.
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) return "<not a png>";
  img.format = PNG_FORMAT_RGBA;
  std::string out(PNG_IMAGE_SIZE(img), '\0');
  if (!png_image_finish_read(&img, nullptr, out.data(), 0, nullptr)) return "<unreadable>";
  w = img.width;
  h = img.height;
  return out;
}

class Screenshots : public ::testing::Test {
 protected:
  void SetUp() override {
    app.state().manage(state);
    // A default WindowConfig carries the label "main", which `call` uses as its default caller.
    shell::WindowConfig main;
    ASSERT_TRUE(windows().create(main));
  }

  shell::RecordingWindows& windows() { return app.platform_.windows; }
  shell::RecordingScreenCapture& screens() { return app.platform_.screen_capture; }

  // The answer body of one call from `window`.
  std::string call(std::string cmd, std::string args = "{}", std::string window = "main") {
    // An unknown command and a missing answer get marker texts of their own, so a comparison fails
    // with a readable value. `args` must be valid JSON, since the parse result is dereferenced
    // unchecked.
    auto rec = send_call(app, std::move(cmd), *json::parse(args), std::move(window));
    return rec ? rec->wait().value_or("<no answer>") : "<not found>";
  }

  std::string entry_session(const std::string& label) {
    // Commands and destroy handlers change the map too, so the lookup holds its mutex; the session
    // is copied out before the lock goes.
    std::lock_guard lock(state->windows_mutex);
    auto it = state->windows.find(label);
    return it == state->windows.end() ? "<none>" : it->second.session;
  }

  std::string start() { return call("screenshot_start"); }

  TestApp app;
  std::shared_ptr<ScreenshotState> state = std::make_shared<ScreenshotState>();
};

TEST(EncodePng, ReadsBackAsTheSamePixels) {
  // The length is given because the pixels hold zero bytes, at which a plain literal would end: 3
  // × 2 pixels × 4 bytes = 24. The third pixel has a colour under an alpha of 0 and must keep it,
  // so the encoder may not premultiply or clear transparent pixels.
  const std::string px("\x01\x02\x03\xff\x10\x20\x30\x80\xfe\xfd\xfc\x00\x00\x00\x00\xff\x7f\x7f\x7f\x7f\x09\x08\x07\x06", 24);
  auto png = encode_png(3, 2, px);
  ASSERT_TRUE(png) << png.error();
  unsigned w = 0, h = 0;
  EXPECT_EQ(decode(*png, w, h), px);
  EXPECT_EQ(w, 3u);
  EXPECT_EQ(h, 2u);
}

// The width is capped at 600 and the picture scaled with it, then 40 is added for the bar: 1920 ×
// 1080 becomes 600 × 337.5, and with the bar 377.5. The floor of 180 × 120 comes last: 3000 × 200
// scales to 600 × 40, the bar makes it 80, and the floor raises that to 120.
TEST(PinWindowSize, ShrinksToFitAndKeepsTheFloor) {
  struct Case {
    const char* name;
    unsigned w, h;
    shell::LogicalSize size;
  } cases[] = {
      {"large image scaled by 0.3125", 1920, 1080, {600, 377.5}},
      {"small image never enlarged", 300, 400, {300, 440}},
      {"tiny image raised to the floor", 100, 50, {180, 120}},
      {"wide image height floored", 3000, 200, {600, 120}},
  };
  for (const Case& c : cases) EXPECT_EQ(pin_window_size(c.w, c.h), c.size) << c.name;
}

// The picture's middle stays on the region's middle and the bar hangs below it. For 100 × 50 cut
// at (500, 300) the window is 180 × 120 with 80 left for the picture, so x is 550 − 90 = 460 and y
// is 325 − 40 = 285.
TEST(PinWindowOrigin, ThePictureGoesOverItsRegionOnItsDisplay) {
  const shell::DisplayArea displays[] = {{0, 0, 1280, 900}, {1280, 0, 1280, 900}};
  struct Case {
    const char* name;
    unsigned w, h;
    double x, y;
    std::pair<double, double> origin;
  } cases[] = {
      {"its own size, right over it", 200, 80, 2270, 250, {2270, 250}},
      {"on the first display", 300, 400, 100, 200, {100, 200}},
      {"a small one centred on it inside the floor", 100, 50, 500, 300, {460, 285}},
      {"a shrunk one centred on its middle", 1200, 1000, 1300, 0, {1600, 250}},
      {"kept off the next display at the right edge", 300, 200, 1000, 100, {980, 100}},
      {"its bar kept on the display at the bottom", 300, 400, 2000, 480, {2000, 460}},
      {"off every display, where it was cut", 200, 80, -500, -300, {-500, -300}},
  };
  // After centring, the window is pushed back onto the region's display: at x 1000 a width of 300
  // would reach 1300, past the edge at 1280, so x becomes 980. Downwards the bar counts too: a
  // height of 440 in 900 allows y 460 at most. A region on no display stays where it was.
  for (const Case& c : cases) EXPECT_EQ(pin_window_origin(c.w, c.h, c.x, c.y, displays), c.origin) << c.name;
}

// The pair is the place the region was cut from; without it the window is centred and `x` stays
// unset. The 200 × 120 window at (150, 20) fits the second display, which spans x 4 to 404, so the
// origin comes through unchanged.
TEST_F(Screenshots, APinOfACutRegionOpensThereAndOneWithoutOneCentred) {
  screens().set_displays({display(0, 0, 4, 3, 0x11), display(4, 0, 400, 300, 0x22)});
  ASSERT_TRUE(open_pin_window(app, "cut", 200, 80, std::pair{150.0, 20.0}));
  ASSERT_TRUE(open_pin_window(app, "pasted", 200, 80));
  std::map<std::string, shell::WindowConfig> by_image;
  // Pin labels are made up at opening, so the windows are found by prefix and told apart by the
  // image bytes in their entries. Opening does not decode those bytes, which is why short texts
  // can stand for images.
  for (auto& l : windows().labels())
    if (l.starts_with("pin-")) by_image[state->windows.at(l).image] = windows().get(l)->config;
  ASSERT_EQ(by_image.size(), 2u);
  EXPECT_EQ(by_image["cut"].x, 150.0);
  EXPECT_EQ(by_image["cut"].y, 20.0);
  EXPECT_FALSE(by_image["cut"].center);
  EXPECT_TRUE(by_image["pasted"].center);
  EXPECT_FALSE(by_image["pasted"].x);
}

// Labels and sessions are made for each pin and not derived from the image, or a second pin of the
// same bytes would take over the entry of the first.
TEST_F(Screenshots, TwoPinsOfOneImageHaveTheirOwnLabelsAndSessions) {
  auto png = encode_png(1920, 1080, std::string(1920 * 1080 * 4, '\x10'));
  ASSERT_TRUE(png);
  ASSERT_TRUE(open_pin_window(app, *png, 1920, 1080));
  ASSERT_TRUE(open_pin_window(app, *png, 1920, 1080));
  std::vector<std::string> pins;
  for (auto& l : windows().labels())
    if (l.starts_with("pin-")) pins.push_back(l);
  ASSERT_EQ(pins.size(), 2u);
  EXPECT_NE(pins[0], pins[1]);
  EXPECT_NE(entry_session(pins[0]), entry_session(pins[1]));
  auto w = windows().get(pins[0]);
  EXPECT_EQ(w->size, (shell::LogicalSize{600, 377.5}));
  EXPECT_FALSE(w->visible);
  EXPECT_EQ(w->config.title, "Lumenarch贴图");
  // Closing a pin during a capture leaves the capture alone.
  state->capture_active = true;
  // No command is sent here: the window's destruction itself erases the entry. The flag follows
  // the snip windows only.
  ASSERT_TRUE(windows().destroy(pins[0]));
  EXPECT_EQ(entry_session(pins[0]), "<none>");
  EXPECT_TRUE(state->capture_active);
}

// Entries go when their window is destroyed, so one whose window was never created would stay for
// good; a refused creation has to take it back. The window layer's text is passed on unchanged.
TEST_F(Screenshots, AFailedPinWindowLeavesNoEntry) {
  windows().refuse(shell::WindowOp::Create, "", "no windows today");
  EXPECT_EQ(open_pin_window(app, "png", 10, 10).error().display(), "no windows today");
  EXPECT_TRUE(state->windows.empty());
}

TEST_F(Screenshots, AStartPlacesFillsAndTellsEachSnipWindow) {
  screens().set_displays({display(0, 0, 4, 3, 0x11), display(4, -2, 2, 2, 0x22)});
  ASSERT_EQ(start(), "\"ok\":null");
  std::string session = entry_session("snip-0");
  EXPECT_EQ(session.size(), 26u);
  EXPECT_EQ(entry_session("snip-1"), session);
  auto snip1 = windows().get("snip-1");
  // Place and size come from the display's area, negative coordinates included: the second display
  // begins at y -2, above the top of the first.
  EXPECT_EQ(snip1->position, (shell::LogicalPosition{4, -2}));
  EXPECT_EQ(snip1->size, (shell::LogicalSize{2, 2}));
  EXPECT_FALSE(snip1->visible);
  // The window stays hidden until its page calls `screenshot_show`, so the page has to do its work
  // while hidden; throttling would slow that down.
  EXPECT_FALSE(snip1->config.background_throttling);
  EXPECT_EQ(app.events_snapshot(), (std::vector<std::string>{"screenshot-session \"" + session + "\" @snip-0",
                                                             "screenshot-session \"" + session + "\" @snip-1"}));
  EXPECT_TRUE(state->capture_active);

  // A second start while the session is open changes nothing.
  ASSERT_EQ(start(), "\"ok\":null");
  // The capture count shows that the second start answers ok before it reaches the screen.
  EXPECT_EQ(screens().captures(), 1);

  // The page's image and show, then the session's end.
  auto image = call("screenshot_image", "{\"session\":\"" + session + "\"}", "snip-1");
  ASSERT_TRUE(image.starts_with("\"bytes\":\""));
  // The body has 9 characters before the base64 and one quote after it, hence the offset of 9 and
  // the length of size − 10.
  auto png = shell::wire::base64_decode(image.substr(9, image.size() - 10));
  unsigned w = 0, h = 0;
  EXPECT_EQ(decode(*png, w, h), display(0, 0, 2, 2, 0x22).rgba);
  EXPECT_EQ(call("screenshot_show", "{\"session\":\"" + session + "\"}", "snip-1"), "\"ok\":null");
  EXPECT_TRUE(windows().get("snip-1")->visible);
  EXPECT_TRUE(*windows().is_focused("snip-1"));

  // One page's cancel ends the session for both snip windows. They are hidden and told null, not
  // destroyed, so that the next start can use them again.
  EXPECT_EQ(call("screenshot_cancel", "{\"session\":\"" + session + "\"}", "snip-1"), "\"ok\":null");
  EXPECT_FALSE(state->capture_active);
  EXPECT_FALSE(windows().get("snip-1")->visible);
  auto events = app.events_snapshot();
  EXPECT_EQ(std::count(events.begin(), events.end(), "screenshot-session null @snip-1"), 1);

  // The ended session's pages get nothing back.
  EXPECT_EQ(call("screenshot_session", "{}", "snip-0"), "\"ok\":null");
  EXPECT_EQ(call("screenshot_image", "{\"session\":\"" + session + "\"}", "snip-0"), "\"err\":\"截图已结束\"");
  // A late show answers ok but does nothing, so a page that was slow to get ready cannot cover the
  // screen after the cancel.
  EXPECT_EQ(call("screenshot_show", "{\"session\":\"" + session + "\"}", "snip-0"), "\"ok\":null");
  EXPECT_FALSE(windows().get("snip-0")->visible);

  // A new start is a new session, in the same windows.
  ASSERT_EQ(start(), "\"ok\":null");
  EXPECT_NE(entry_session("snip-0"), session);
  // Reusing a window must not add its event handler a second time, or one destruction would be
  // handled twice; hence still 1 after two sessions.
  EXPECT_EQ(windows().handler_count("snip-0"), 1u);
}

// A cancel without a session ends whichever is open, while one that names a session ends only that
// one. A delayed cancel from the first capture therefore cannot close the second.
TEST_F(Screenshots, ClosingAnEarlierSessionLeavesTheNewerOneOpen) {
  screens().set_displays({display(0, 0, 2, 2, 1)});
  ASSERT_EQ(start(), "\"ok\":null");
  std::string first = entry_session("snip-0");
  ASSERT_EQ(call("screenshot_cancel", "{}"), "\"ok\":null");
  ASSERT_EQ(start(), "\"ok\":null");
  std::string second = entry_session("snip-0");
  EXPECT_EQ(call("screenshot_cancel", "{\"session\":\"" + first + "\"}"), "\"ok\":null");
  EXPECT_EQ(entry_session("snip-0"), second);
  EXPECT_TRUE(state->capture_active);
}

// `capture_active` falls when no snip entry is left: with two displays the first destruction keeps
// it and the second clears it.
TEST_F(Screenshots, DestroyingSnipWindowsClearsTheFlagWithTheLastEntry) {
  screens().set_displays({display(0, 0, 2, 2, 1), display(2, 0, 2, 2, 2)});
  ASSERT_EQ(start(), "\"ok\":null");
  ASSERT_TRUE(windows().destroy("snip-0"));
  EXPECT_TRUE(state->capture_active);
  ASSERT_TRUE(windows().destroy("snip-1"));
  EXPECT_FALSE(state->capture_active);
  // After the capture, a destroyed snip window finds no entry.
  state->capture_active = true;
  // `open_snip_window` alone makes a window without an entry. Its destruction must leave the flag
  // as it is, since nothing ties that window to the open capture.
  ASSERT_TRUE(open_snip_window(app, 5));
  ASSERT_TRUE(windows().destroy("snip-5"));
  EXPECT_TRUE(state->capture_active);
}

// Snip windows are otherwise kept hidden for the next start. With the main window gone, the end of
// the session destroys them instead and sends no null event. The cancel names "pin-x" as its
// window because main is no longer there to send it.
TEST_F(Screenshots, WithoutTheMainWindowTheSnipWindowsAreDestroyed) {
  screens().set_displays({display(0, 0, 2, 2, 1)});
  ASSERT_EQ(start(), "\"ok\":null");
  ASSERT_TRUE(windows().destroy("main"));
  ASSERT_EQ(call("screenshot_cancel", "{}", "pin-x"), "\"ok\":null");
  EXPECT_FALSE(windows().exists("snip-0"));
  for (auto& e : app.events_snapshot()) EXPECT_EQ(e.find("null"), std::string::npos) << e;
}

// A start removes the snip windows whose number is not below the display count, here 1. "snip-2"
// goes, and so does "snip-+1", which reads as number 1; "snip-x" and "snip-" have no number and
// stay.
TEST_F(Screenshots, TheStalePassDestroysOnlyNumberedSnipWindowsBeyondTheDisplays) {
  for (const char* label : {"snip-x", "snip-", "snip-+1", "snip-2"}) {
    shell::WindowConfig w;
    w.label = label;
    ASSERT_TRUE(windows().create(w));
  }
  screens().set_displays({display(0, 0, 2, 2, 1)});
  ASSERT_EQ(start(), "\"ok\":null");
  EXPECT_EQ(windows().labels(), (std::vector<std::string>{"main", "snip-x", "snip-", "snip-0"}));
}

TEST_F(Screenshots, FailedStartsEndTheSession) {
  struct Case {
    const char* name;
    std::optional<std::string> capture_failure;
    std::optional<shell::WindowOp> refused;
    std::string answer;
  } cases[] = {
      {"no display", "没有可截图的屏幕", std::nullopt, "\"err\":\"没有可截图的屏幕\""},
      {"a refused resize", std::nullopt, shell::WindowOp::Resize, "\"err\":\"cannot resize\""},
  };
  for (const Case& c : cases) {
    screens().set_displays({display(0, 0, 2, 2, 1), display(2, 0, 2, 2, 1)});
    screens().set_failure(c.capture_failure);
    // The rows share one app and one state, so the refusals of the row before are lifted first.
    windows().allow_all();
    // "snip-1" belongs to the second display, so work for the first may already be done when the
    // refusal comes. The start has to undo that too: a session left open would turn later starts
    // into calls that change nothing.
    if (c.refused) windows().refuse(*c.refused, "snip-1", "cannot resize");
    EXPECT_EQ(start(), c.answer) << c.name;
    EXPECT_FALSE(state->capture_active) << c.name;
    EXPECT_EQ(entry_session("snip-0"), "<none>") << c.name;
  }
}

// While a key is recorded the main window holds the keyboard, so a key
// that another program, or this one, grabbed reaches the page.
TEST_F(Screenshots, RecordingHoldsTheKeyboardForTheMainWindowUntilItEnds) {
  ASSERT_EQ(call("screenshot_record_shortcut", R"({"recording":true})"), "\"ok\":null");
  EXPECT_TRUE(state->recording.load());
  ASSERT_EQ(call("screenshot_record_shortcut", R"({"recording":false})"), "\"ok\":null");
  EXPECT_FALSE(state->recording.load());
  // The recorder lists other window operations as well, so only the keyboard ones are compared:
  // one grab and one release, in that order.
  std::vector<std::string> grabs;
  for (const std::string& op : windows().operations())
    if (op.find("keyboard") != std::string::npos) grabs.push_back(op);
  EXPECT_EQ(grabs, (std::vector<std::string>{"grab_keyboard main", "ungrab_keyboard main"}));
}

// The rows run in order on one state: the first turns recording on, and the refused and malformed
// calls after it must leave it on, which the last check proves. Admission goes by the window's
// label: "pin-1" is let in although no such window was created.
TEST_F(Screenshots, InlineCommandsAdmitTheirWindows) {
  state->set_shortcut_error("快捷键无法注册，可能已被其他程序占用：F1");
  struct Case {
    const char* name;
    const char* cmd;
    const char* args;
    const char* window;
    std::string answer;
  } cases[] = {
      {"record from main", "screenshot_record_shortcut", R"({"recording":true})", "main", "\"ok\":null"},
      {"record from a snip window", "screenshot_record_shortcut", R"({"recording":false})", "snip-0",
       "\"err\":\"仅主窗口可录入快捷键\""},
      {"record with a text", "screenshot_record_shortcut", R"({"recording":"yes"})", "main",
       "\"err\":\"invalid args `recording` for command `screenshot_record_shortcut`: invalid type: string "
       "\\\"yes\\\", expected a boolean\""},
      {"image for main, which has no entry", "screenshot_image", R"({"session":"x"})", "main",
       "\"err\":\"截图已结束\""},
      {"image from a settings window", "screenshot_image", R"({"session":"x"})", "settings",
       "\"err\":\"此窗口不能使用截图工具\""},
      {"session of main", "screenshot_session", "{}", "main", "\"ok\":null"},
      {"session from a settings window", "screenshot_session", "{}", "settings", "\"err\":\"此窗口不能使用截图工具\""},
      {"show without an entry", "screenshot_show", R"({"session":"x"})", "pin-1", "\"ok\":null"},
      {"show from a settings window", "screenshot_show", R"({"session":"x"})", "settings",
       "\"err\":\"此窗口不能使用截图工具\""},
      {"shortcut status", "screenshot_shortcut_status", "{}", "pin-1",
       "\"ok\":{\"error\":\"快捷键无法注册，可能已被其他程序占用：F1\"}"},
      {"shortcut status from a settings window", "screenshot_shortcut_status", "{}", "settings",
       "\"err\":\"此窗口不能使用截图工具\""},
      {"start from a settings window", "screenshot_start", "{}", "settings", "\"err\":\"此窗口不能使用截图工具\""},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.cmd, c.args, c.window), c.answer) << c.name;
  EXPECT_TRUE(state->recording);
}

// The session has to match the calling window's own entry, so knowing another pin's session is not
// enough to read its image.
TEST_F(Screenshots, APinPageGetsOnlyItsOwnImage) {
  ASSERT_TRUE(open_pin_window(app, "first", 10, 10));
  ASSERT_TRUE(open_pin_window(app, "second", 10, 10));
  auto labels = windows().labels();
  // Labels come in order of creation, with the main window at 0.
  std::string a = labels[1], b = labels[2];
  std::string b_session = entry_session(b);
  EXPECT_EQ(call("screenshot_image", "{\"session\":\"" + b_session + "\"}", a), "\"err\":\"截图已结束\"");
  EXPECT_EQ(call("screenshot_image", "{\"session\":\"" + b_session + "\"}", b),
            "\"bytes\":\"" + shell::wire::base64_encode("second") + "\"");
}

// The fixture is not used because registration has to find an app without a ScreenshotState and
// manage one itself.
TEST(ScreenshotStartup, SnipWindowsArePreparedHiddenAndMainsEndClosesThem) {
  TestApp app;
  ASSERT_TRUE(app.platform_.windows.create(shell::WindowConfig{}));
  app.platform_.screen_capture.set_displays({display(0, 0, 2, 2, 1), display(2, 0, 2, 2, 1)});
  register_shortcuts_at_startup(app);
  auto st = app.state().try_get<ScreenshotState>();
  ASSERT_TRUE(st);
  // The pre-creation holds the capture lock; a close waits its turn.
  auto rec = send_call(app, "screenshot_cancel", json::Object{});
  ASSERT_TRUE(rec);
  ASSERT_EQ(rec->wait(), "\"ok\":null");
  EXPECT_EQ(app.platform_.windows.labels(), (std::vector<std::string>{"main", "snip-0", "snip-1"}));
  EXPECT_FALSE(app.platform_.windows.get("snip-0")->visible);

  // A second registration keeps the first state.
  register_shortcuts_at_startup(app);
  EXPECT_EQ(app.state().try_get<ScreenshotState>(), st);

  // The promise is shared because the handler holding it may be copied and outlive this scope. The
  // handler is set before main is destroyed, or the event could be missed, and it is waited for
  // because the closing may still be under way when `destroy` returns.
  auto gone = std::make_shared<std::promise<void>>();
  ASSERT_TRUE(app.platform_.windows.on_event("snip-1", [gone](shell::WindowEvent e) {
    if (e == shell::WindowEvent::Destroyed) gone->set_value();
  }));
  auto destroyed = gone->get_future();
  ASSERT_TRUE(app.platform_.windows.destroy("main"));
  ASSERT_EQ(destroyed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(app.platform_.windows.exists("snip-0"));
}

}  // namespace
}  // namespace lumenarch::commands::screenshot
