// Screen capture end to end on two displays: the real program in its desktop
// form, its global shortcut pressed through the X server, the snip and pin
// pages driven with the pointer and the keys, the clipboard read back with
// the desktop's own tool.
#include <gtest/gtest.h>
#include <png.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "base/process.hpp"
#include "commands/capture/screenshot.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/desktop_session.hpp"
#include "support/frontend_page.hpp"

// Last: Xlib's macros would rename what the headers above declare.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace lumenarch::testing {
namespace {

namespace fs = std::filesystem;
using shell::DisplayArea;

constexpr DisplayArea kLeft{0, 0, 1280, 900};
constexpr DisplayArea kRight{1280, 0, 1280, 900};

struct Rgb {
  std::uint8_t r, g, b;
  bool operator==(const Rgb&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Rgb& c) { return o << fmt::format("rgb({},{},{})", c.r, c.g, c.b); }

constexpr Rgb kLeftFill{120, 80, 160};
constexpr Rgb kRightFill{20, 120, 120};
// Four squares at the right end of the right display, away from the main
// window; a region across their meeting point shows an edge that is off by
// one pixel.
constexpr DisplayArea kPattern{2160, 100, 400, 400};
constexpr Rgb kQuadrants[4] = {{200, 30, 30}, {30, 180, 60}, {40, 60, 220}, {230, 200, 40}};

Rgb pattern_at(int x, int y) {
  const bool right = x >= kPattern.x + static_cast<int>(kPattern.width) / 2;
  const bool bottom = y >= kPattern.y + static_cast<int>(kPattern.height) / 2;
  return kQuadrants[(bottom ? 2 : 0) + (right ? 1 : 0)];
}

struct Picture {
  unsigned width = 0, height = 0;
  std::string rgba;
  Rgb at(unsigned x, unsigned y) const {
    auto* p = reinterpret_cast<const unsigned char*>(rgba.data()) + (static_cast<size_t>(y) * width + x) * 4;
    return {p[0], p[1], p[2]};
  }
};

std::optional<Picture> decode(const std::string& png) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) return std::nullopt;
  img.format = PNG_FORMAT_RGBA;
  Picture out{img.width, img.height, std::string(PNG_IMAGE_SIZE(img), '\0')};
  if (!png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr)) return std::nullopt;
  return out;
}

// The first pixel of `pic` (its origin at root (ox, oy)) that differs from
// the pattern, or "" when every pixel of w × h matches.
std::string first_mismatch(const Picture& pic, int ox, int oy, unsigned w, unsigned h) {
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 0; x < w; ++x)
      if (pic.at(x, y) != pattern_at(ox + static_cast<int>(x), oy + static_cast<int>(y))) {
        std::ostringstream o;
        o << "pixel (" << x << ", " << y << ") is " << pic.at(x, y) << ", not "
          << pattern_at(ox + static_cast<int>(x), oy + static_cast<int>(y));
        return o.str();
      }
  return "";
}

// The snip and pin pages' own helpers, after the shared ones.
constexpr std::string_view kHelpers = R"(
const visible = (s) => { const e = $(s); return e && !e.hidden; };
// A pixel of the picture the page shows, read back through a canvas.
const pixel = (x, y) => {
  const c = document.createElement("canvas");
  c.width = c.height = 1;
  const g = c.getContext("2d");
  g.drawImage($(".shot"), x, y, 1, 1, 0, 0, 1, 1);
  return Array.from(g.getImageData(0, 0, 1, 1).data.slice(0, 3)).join(",");
};
)";

class CaptureWindowsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    DesktopSessionOptions o;
    o.screen_width = 2560;
    o.screen_height = 900;
    o.monitors = {kLeft, kRight};
    session_ = std::make_unique<DesktopSession>(o);
    if (!session_->ready()) return;
    auto& x = session_->xvfb();
    x.paint_backdrop(kLeft, kLeftFill.r, kLeftFill.g, kLeftFill.b);
    x.paint_backdrop(kRight, kRightFill.r, kRightFill.g, kRightFill.b);
    const int half = static_cast<int>(kPattern.width) / 2;
    for (int q = 0; q < 4; ++q) {
      DisplayArea a{kPattern.x + (q % 2) * half, kPattern.y + (q / 2) * half, kPattern.width / 2, kPattern.height / 2};
      x.paint_backdrop(a, kQuadrants[q].r, kQuadrants[q].g, kQuadrants[q].b);
    }
  }
  static void TearDownTestSuite() { session_.reset(); }
  void SetUp() override { ASSERT_TRUE(session_->ready()) << session_->why(); }
  void TearDown() override {
    // Whatever a test left open, the next one starts without a capture.
    s().bridge().request("screenshot_cancel", "{}", 60s);
    s().wait_windows([](const auto& ws) { return snips_mapped(ws) == 0; }, 60s);
    if (!HasFailure()) return;
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (const auto& w : s().windows())
      if (w.mapped) s().screenshot(w.id, artefact(fmt::format("capture-{}-{}-failed.png", name, w.id)));
    std::fprintf(stderr, "program output:\n%s\n", s().program().output().c_str());
  }

  static DesktopSession& s() { return *session_; }
  static std::string page(std::string_view window, std::string_view body) {
    return run_page(s(), window, kHelpers, body, 180s);
  }
  static int snips_mapped(const std::vector<XWindowInfo>& ws) {
    int n = 0;
    for (const auto& w : ws) n += w.title == "Lumenarch截图" && w.mapped;
    return n;
  }

  // Presses the capture shortcut and waits for both snip windows to show
  // their display's image; false when they did not.
  static ::testing::AssertionResult capture() {
    if (s().xdotool({"key", "F1"}) != 0) return ::testing::AssertionFailure() << "xdotool failed";
    bool placed = s().wait_windows(
        [](const auto& ws) {
          int over = 0;
          for (const auto& w : ws)
            if (w.title == "Lumenarch截图" && w.mapped && (w.area == kLeft || w.area == kRight)) ++over;
          return over == 2;
        },
        120s);
    if (!placed) return ::testing::AssertionFailure() << "the snip windows did not cover both displays";
    for (const char* w : {"snip-0", "snip-1"}) {
      std::string shown = page(w, R"(
        const s = await until("the session", () => $(".shot")?.dataset.session);
        return s === await window.__LUMENARCH__.invoke("screenshot_session", {});)");
      if (shown != "true") return ::testing::AssertionFailure() << w << " shows no image of its session: " << shown;
    }
    return ::testing::AssertionSuccess();
  }

  // A region dragged on the right display, in root coordinates.
  static void drag(int x0, int y0, int x1, int y1) {
    ASSERT_EQ(s().xdotool({"mousemove", std::to_string(x0), std::to_string(y0)}), 0);
    ASSERT_EQ(s().xdotool({"mousedown", "1"}), 0);
    ASSERT_EQ(s().xdotool({"mousemove", std::to_string((x0 + x1) / 2), std::to_string((y0 + y1) / 2)}), 0);
    ASSERT_EQ(s().xdotool({"mousemove", std::to_string(x1), std::to_string(y1)}), 0);
    ASSERT_EQ(s().xdotool({"mouseup", "1"}), 0);
  }

  static std::optional<Picture> clipboard_png() {
    base::process::Command cmd("xclip", {"-selection", "clipboard", "-o", "-t", "image/png"});
    cmd.set_env("DISPLAY", s().display());
    auto out = base::process::run(cmd, std::chrono::seconds(30));
    if (!out || out->status.code != 0) return std::nullopt;
    return decode(out->stdout_data);
  }

  // Waits for a shown pin window whose picture is the pattern from root
  // (ox, oy), w × h; the window is mapped before WebKit's first frame of
  // it, so its picture is looked at until it is there.
  static std::optional<XWindowInfo> pin_showing(int ox, int oy, unsigned w, unsigned h, std::string& mismatch) {
    std::optional<XWindowInfo> pin;
    mismatch = "no pin window";
    if (!s().wait_windows(
            [&](const auto& ws) {
              for (const auto& x : ws)
                if (x.title == "Lumenarch贴图" && x.mapped) pin = x;
              return pin && snips_mapped(ws) == 0;
            },
            120s))
      return pin;
    const fs::path shot = artefact("pin.png");
    mismatch = "no picture of the window";
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end && !mismatch.empty();)
      if (s().screenshot(pin->id, shot))
        if (auto pic = decode(read_file(shot))) mismatch = first_mismatch(*pic, ox, oy, w, h);
    return pin;
  }

  static bool pin_closed() {
    return s().wait_windows(
        [](const auto& ws) {
          for (const auto& w : ws)
            if (w.title == "Lumenarch贴图") return false;
          return true;
        },
        120s);
  }

  static std::unique_ptr<DesktopSession> session_;
};

std::unique_ptr<DesktopSession> CaptureWindowsTest::session_;

TEST_F(CaptureWindowsTest, TheShortcutOpensOneSnipWindowOverEachDisplayShowingIt) {
  ASSERT_TRUE(capture());
  // Each page holds its own display at full size: the left one's plain fill
  // (below and beside the main window), the right one's squares.
  EXPECT_EQ(page("snip-0", R"(const c = $(".shot"); return [c.naturalWidth, c.naturalHeight, pixel(1270, 890)].join(" ");)"),
            fmt::format("\"1280 900 {},{},{}\"", kLeftFill.r, kLeftFill.g, kLeftFill.b));
  EXPECT_EQ(page("snip-1", R"(const c = $(".shot"); return [c.naturalWidth, c.naturalHeight, pixel(980, 200), pixel(1180, 400)].join(" ");)"),
            fmt::format("\"1280 900 {},{},{} {},{},{}\"", kQuadrants[0].r, kQuadrants[0].g, kQuadrants[0].b,
                        kQuadrants[3].r, kQuadrants[3].g, kQuadrants[3].b));
  for (const auto& w : s().windows())
    if (w.title == "Lumenarch截图") s().screenshot(w.id, artefact(fmt::format("snip-{}.png", w.area.x ? "right" : "left")));
}

// The magnifier numbers pixels as the screen does, on either display.
TEST_F(CaptureWindowsTest, TheMagnifierShowsScreenCoordinatesOnEveryDisplay) {
  ASSERT_TRUE(capture());
  const struct {
    const char* window;
    int x, y;
  } points[] = {{"snip-0", 300, 820}, {"snip-1", 2300, 300}, {"snip-1", 1290, 5}};
  for (const auto& p : points) {
    ASSERT_EQ(s().xdotool({"mousemove", std::to_string(p.x), std::to_string(p.y)}), 0);
    // A pointer that stays put gets no new motion events: it wiggles a pixel.
    ASSERT_EQ(s().xdotool({"mousemove", std::to_string(p.x + 1), std::to_string(p.y)}), 0);
    ASSERT_EQ(s().xdotool({"mousemove", std::to_string(p.x), std::to_string(p.y)}), 0);
    const std::string want = fmt::format("({}, {})", p.x, p.y);
    EXPECT_EQ(page(p.window, fmt::format(R"(
      await until("the magnifier at {0}", () => visible(".magnifier") && $(".mag-info").textContent === "{0}");
      return $(".mag-info").textContent;)",
                                         want)),
              json::to_string(json::Value(want)))
        << p.window;
  }
  for (const auto& w : s().windows())
    if (w.title == "Lumenarch截图" && w.area == kRight) s().screenshot(w.id, artefact("snip-magnifier-right.png"));
}

TEST_F(CaptureWindowsTest, ADraggedRegionIsCopiedWithEnterPixelForPixel) {
  ASSERT_TRUE(capture());
  // A region on the left display first; starting one on the right drops it.
  drag(100, 820, 300, 880);
  ASSERT_EQ(page("snip-0", R"(return await until("the left region", () => visible(".toolbar")) && $(".size-label").textContent;)"),
            "\"200 × 60\"");
  // Across the squares' meeting point at (2360, 300).
  drag(2260, 200, 2460, 350);
  ASSERT_EQ(page("snip-1", R"(
    await until("the toolbar", () => visible(".toolbar"));
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return $(".size-label").textContent;)"),
            "\"200 × 150\"");
  EXPECT_EQ(page("snip-0", R"(return await until("the left region to go", () => $(".region").hidden && !visible(".toolbar"));)"), "true");
  for (const auto& w : s().windows())
    if (w.title == "Lumenarch截图" && w.area == kRight) s().screenshot(w.id, artefact("snip-region.png"));

  ASSERT_EQ(s().xdotool({"key", "Return"}), 0);
  ASSERT_TRUE(s().wait_windows([](const auto& ws) { return snips_mapped(ws) == 0; }, 120s))
      << "the capture did not end after the copy";
  auto pic = clipboard_png();
  ASSERT_TRUE(pic) << "no PNG on the clipboard";
  ASSERT_EQ(pic->width, 200u);
  ASSERT_EQ(pic->height, 150u);
  EXPECT_EQ(first_mismatch(*pic, 2260, 200, 200, 150), "");
}

TEST_F(CaptureWindowsTest, PinOpensAPinWindowWithTheRegionAndEscapeClosesIt) {
  ASSERT_TRUE(capture());
  drag(2270, 250, 2470, 330);
  std::string at = page("snip-1", R"(
    await until("the toolbar", () => visible(".toolbar"));
    const b = $(".toolbar [data-action=pin]").getBoundingClientRect();
    return [Math.round(b.left + b.width / 2), Math.round(b.top + b.height / 2)];)");
  auto xy = json::parse(at);
  ASSERT_TRUE(xy) << at;
  const int bx = kRight.x + static_cast<int>(xy->as_array()[0].as_double());
  const int by = kRight.y + static_cast<int>(xy->as_array()[1].as_double());
  ASSERT_EQ(s().xdotool({"mousemove", std::to_string(bx), std::to_string(by), "click", "1"}), 0);

  std::string mismatch;
  auto pin = pin_showing(2270, 250, 200, 80, mismatch);
  ASSERT_TRUE(pin) << "no pin window, or the capture stayed open";
  // The region at its own size, over the bar of the window, opened right
  // over the place it was cut from.
  EXPECT_EQ(pin->area.width, 200u);
  EXPECT_EQ(pin->area.height, 80u + 40u);
  EXPECT_EQ(pin->area.x, 2270);
  EXPECT_EQ(pin->area.y, 250);
  EXPECT_EQ(mismatch, "");

  // Dragged by its picture, the frameless window follows the pointer.
  const int px = pin->area.x + 100, py = pin->area.y + 40;
  ASSERT_EQ(s().xdotool({"mousemove", std::to_string(px), std::to_string(py), "mousedown", "1"}), 0);
  std::string label;
  const Answer labels = s().bridge().request("shell.window.list_all", "{}");
  ASSERT_TRUE(labels.ok) << labels.error;
  for (const auto& l : labels.value.as_array())
    if (l.as_string().starts_with("pin-")) label = l.as_string();
  ASSERT_EQ(page(label, R"(return await until("the move", () => $("#capture.moving")) && true;)"), "true");
  ASSERT_EQ(s().xdotool({"mousemove", std::to_string(px + 60), std::to_string(py + 30)}), 0);
  ASSERT_EQ(s().xdotool({"mousemove", std::to_string(px + 150), std::to_string(py + 100), "mouseup", "1"}), 0);
  const DisplayArea moved{pin->area.x + 150, pin->area.y + 100, pin->area.width, pin->area.height};
  EXPECT_TRUE(s().wait_windows(
      [&](const auto& ws) {
        for (const auto& w : ws)
          if (w.title == "Lumenarch贴图" && w.area == moved) return true;
        return false;
      },
      60s))
      << "the pin window did not follow the pointer";

  ASSERT_EQ(s().xdotool({"key", "Escape"}), 0);
  EXPECT_TRUE(pin_closed()) << "Escape did not close the pin window";
}

TEST_F(CaptureWindowsTest, TheClipboardsImageIsPinnedFromTheRail) {
  const unsigned w = 200, h = 100;
  std::string rgba;
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 0; x < w; ++x) {
      Rgb c = pattern_at(2260 + static_cast<int>(x), 250 + static_cast<int>(y));
      rgba += {static_cast<char>(c.r), static_cast<char>(c.g), static_cast<char>(c.b), static_cast<char>(255)};
    }
  auto png = commands::screenshot::encode_png(w, h, rgba);
  ASSERT_TRUE(png);
  // xclip stays behind serving the clipboard; it goes with the X server.
  base::process::Command put("xclip", {"-selection", "clipboard", "-t", "image/png", "-i"});
  put.set_env("DISPLAY", s().display());
  put.input(*png);
  put.stdout_mode = base::process::Stdio::Null;
  put.stderr_mode = base::process::Stdio::Null;
  auto put_done = base::process::run(put, std::chrono::seconds(30));
  ASSERT_TRUE(put_done && put_done->status.success());

  ASSERT_EQ(page("main", R"(
    await until("the pin button", () => $("[data-action=paste-pin]"));
    $("[data-action=paste-pin]").click();
    return true;)"),
            "true");
  std::string mismatch;
  auto pin = pin_showing(2260, 250, w, h, mismatch);
  ASSERT_TRUE(pin) << "the button pinned nothing";
  EXPECT_EQ(mismatch, "");
  ASSERT_EQ(page("main", R"(return !document.querySelector("[data-capture-error]");)"), "true");
  const Answer labels = s().bridge().request("shell.window.list_all", "{}");
  ASSERT_TRUE(labels.ok) << labels.error;
  for (const auto& l : labels.value.as_array())
    if (l.as_string().starts_with("pin-")) page(l.as_string(), "document.querySelector('[data-action=close]').click(); return true;");
  EXPECT_TRUE(pin_closed()) << "its close button did not close the pin window";
}

TEST_F(CaptureWindowsTest, EscapeEndsTheCaptureAndHidesBothSnipWindows) {
  ASSERT_TRUE(capture());
  ASSERT_EQ(s().xdotool({"key", "Escape"}), 0);
  ASSERT_TRUE(s().wait_windows([](const auto& ws) { return snips_mapped(ws) == 0; }, 120s))
      << "the snip windows stayed on screen";
  // Kept for the next capture, with no session.
  for (const char* w : {"snip-0", "snip-1"})
    EXPECT_EQ(page(w, R"(return await window.__LUMENARCH__.invoke("screenshot_session", {});)"), "null") << w;
  // And the next capture comes back.
  ASSERT_TRUE(capture());
}

TEST_F(CaptureWindowsTest, TheRailButtonStartsACapture) {
  ASSERT_EQ(page("main", R"(
    await until("the capture button", () => $("[data-action=capture]"));
    $("[data-action=capture]").click();
    return true;)"),
            "true");
  ASSERT_TRUE(s().wait_windows([](const auto& ws) { return snips_mapped(ws) == 2; }, 120s))
      << "the button opened no snip windows";
}

TEST_F(CaptureWindowsTest, AKeyRecordedOnTheSettingsPageStartsTheNextCapture) {
  ASSERT_EQ(page("main", R"(
    location.hash = "#/settings/capture";
    await until("the stored key", () => $("[data-shortcut=capture] kbd")?.dataset.key === "F1");
    [...document.querySelectorAll("[data-shortcut=capture] button")].find((b) => b.textContent === "录制").click();
    return await until("recording", () => $("[data-shortcut=capture] kbd.recording")) && true;)"),
            "true");
  auto main = s().window_titled("Lumenarch");
  ASSERT_TRUE(main);
  // Real key events into the focused main window.
  ASSERT_EQ(s().xdotool({"windowfocus", "--sync", std::to_string(main->id)}), 0);
  ASSERT_EQ(s().xdotool({"key", "ctrl+shift+k"}), 0);
  EXPECT_EQ(page("main", R"(
    await until("the saved key", () => $("[data-outcome]"));
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return [$("[data-shortcut=capture] kbd").textContent, $("[data-outcome]").dataset.outcome].join(" ");)"),
            "\"Ctrl+Shift+K ok\"");
  EXPECT_TRUE(s().screenshot(main->id, artefact("settings-capture.png")));
  auto saved = s().bridge().request("get_settings", "{}");
  ASSERT_TRUE(saved.ok) << saved.error;
  EXPECT_EQ(saved.value.find("screenshot_shortcuts")->find("capture")->as_string(), "Ctrl+Shift+K");

  // The new key is the capture key now, wherever the focus is.
  ASSERT_EQ(s().xdotool({"key", "ctrl+shift+k"}), 0);
  EXPECT_TRUE(s().wait_windows([](const auto& ws) { return snips_mapped(ws) == 2; }, 120s))
      << "the recorded key started no capture";
  auto back = s().bridge().request("screenshot_set_shortcuts", R"({"shortcuts":{"capture":"F1","paste":"F3"}})", 60s);
  EXPECT_TRUE(back.ok) << back.error;
}

// Another program holding a key, as a desktop's own shortcuts do: a grab
// of its own connection to the session's display, let go with it.
class HeldKey {
 public:
  HeldKey(const std::string& display, KeySym key, unsigned modifiers) : modifiers_(modifiers) {
    x_ = XOpenDisplay(display.c_str());
    if (!x_) return;
    code_ = XKeysymToKeycode(x_, key);
    XGrabKey(x_, code_, modifiers_, DefaultRootWindow(x_), False, GrabModeAsync, GrabModeAsync);
    XSync(x_, False);
  }
  ~HeldKey() {
    if (x_) XCloseDisplay(x_);
  }
  HeldKey(const HeldKey&) = delete;
  HeldKey& operator=(const HeldKey&) = delete;
  bool held() const { return x_ && code_; }

 private:
  Display* x_ = nullptr;
  KeyCode code_ = 0;
  unsigned modifiers_;
};

TEST_F(CaptureWindowsTest, AKeyAnotherProgramHoldsIsRefusedOnTheSettingsPageWithTheReason) {
  HeldKey other(s().display(), XK_J, ControlMask | ShiftMask);
  ASSERT_TRUE(other.held());
  // The page read anew, as another test may have changed the keys.
  ASSERT_EQ(page("main", R"(
    location.hash = "#/library";
    await until("the library", () => $(".rail-item.active[data-screen=library]"));
    location.hash = "#/settings/capture";
    await until("the stored key", () => $("[data-shortcut=capture] kbd")?.dataset.key === "F1");
    [...document.querySelectorAll("[data-shortcut=capture] button")].find((b) => b.textContent === "录制").click();
    return await until("recording", () => $("[data-shortcut=capture] kbd.recording")) && true;)"),
            "true");
  auto main = s().window_titled("Lumenarch");
  ASSERT_TRUE(main);
  ASSERT_EQ(s().xdotool({"windowfocus", "--sync", std::to_string(main->id)}), 0);
  // The other program's grab would take this key from the window, but for
  // the recording's hold on the keyboard.
  ASSERT_EQ(s().xdotool({"key", "ctrl+shift+j"}), 0);
  const std::string shown = page("main", R"(
    const o = await until("the outcome", () => $("[data-outcome]"));
    await frames();
    return [$("[data-shortcut=capture] kbd").dataset.key, o.dataset.outcome, o.textContent];)");
  EXPECT_TRUE(s().screenshot(main->id, artefact("settings-capture-held-key.png")));
  auto got = json::parse(shown);
  ASSERT_TRUE(got && got->is_array()) << shown;
  EXPECT_EQ(got->as_array()[0].as_string(), "F1");
  EXPECT_EQ(got->as_array()[1].as_string(), "error");
  EXPECT_TRUE(got->as_array()[2].as_string().starts_with("快捷键无法注册，可能已被其他程序占用：BadAccess"))
      << got->as_array()[2].as_string();
  EXPECT_NE(got->as_array()[2].as_string().find("Ctrl+Shift+J"), std::string::npos) << got->as_array()[2].as_string();
  auto saved = s().bridge().request("get_settings", "{}");
  ASSERT_TRUE(saved.ok) << saved.error;
  EXPECT_EQ(saved.value.find("screenshot_shortcuts")->find("capture")->as_string(), "F1");
  // The keyboard is the desktop's again: the capture key works.
  ASSERT_TRUE(capture());
}

}  // namespace
}  // namespace lumenarch::testing
