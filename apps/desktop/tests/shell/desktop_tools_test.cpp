// The clipboard and dialog tools of the desktop, run as fakes from
// tests/fixtures/bin.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "app/dispatch.hpp"
#include "commands/capture/screenshot.hpp"
#include "json/parse.hpp"
#include "media/codec.hpp"
#include "shell/asio_runtime.hpp"
#include "shell/dialogs.hpp"
#include "shell/pasteboard.hpp"
#include "support/fake_tool.hpp"
#include "support/images.hpp"
#include "support/test_app.hpp"
#include "support/test_support.hpp"

namespace lumenarch::shell {
namespace {

namespace fx = lumenarch::testing::images;
namespace fs = std::filesystem;
using lumenarch::testing::ScopedEnv;

const std::string kFakeBin = (fs::path(LUMENARCH_FIXTURES_DIR) / "bin").string();

// Polls every 2 ms for effects that offer nothing to wait on. The condition is tested before the
// deadline, so it runs at least once even with a limit of zero.
template <class Cond>
bool eventually(Cond cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The base class is built first, so its state folder exists when state_env reads the path. The
// runtime is declared last and is therefore destroyed first, while the changed environment is
// still in place.
struct DesktopTools : lumenarch::testing::FakeToolState, ::testing::Test {
  ScopedEnv path{"PATH", (kFakeBin + ":/usr/bin:/bin").c_str()};
  ScopedEnv state_env{"FAKE_DESKTOP_STATE", state.path().c_str()};
  // An X11 session is the default; a test that wants Wayland sets WAYLAND_DISPLAY in a nested
  // ScopedEnv.
  ScopedEnv display{"DISPLAY", ":77"};
  ScopedEnv wayland{"WAYLAND_DISPLAY", nullptr};
  Runtime rt{1, 1};

  // Runs the coroutine on the runtime's io context and blocks the test thread until it ends. An
  // exception thrown inside comes out of get().
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    auto done = boost::asio::co_spawn(runtime_io(rt), std::move(work), boost::asio::use_future);
    return done.get();
  }

  // The tool and arguments of every call so far.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const json::Value& v : calls()) {
      std::string line = v["tool"].as_string();
      // Arguments are joined with single spaces, so an argument that itself contains spaces cannot
      // be told from several.
      for (const json::Value& a : v["argv"].as_array()) line += " " + a.as_string();
      out.push_back(std::move(line));
    }
    return out;
  }

  // The choice of tool follows the environment at the time of the call, so set the session
  // variables first. It throws because ASSERT macros need a function returning void.
  std::shared_ptr<Clipboard> clipboard() {
    auto c = SystemPasteboard().general();
    if (!c) throw std::runtime_error(c.error().display());
    return *c;
  }
};

// Flattens the three outcomes into one comparable string: the error text, "none", or the type
// followed by the raw bytes, as in "tiff T".
std::string describe(const Result<std::optional<ClipboardImage>>& r) {
  if (!r) return r.error().display();
  if (!*r) return "none";
  return std::string((*r)->type == ClipboardImage::Type::Tiff ? "tiff " : "png ") + (*r)->bytes;
}

// Each case checks the answer and the exact calls that led to it. In the first, the tool lists PNG
// before TIFF, yet image/tiff is requested, so preference decides and not list order. The second
// ends its lines with CR LF, which must not spoil the match on image/png. With text only, or when
// the listing fails, the answer is "none" and no second call is made.
TEST_F(DesktopTools, TheClipboardOffersTiffThenPng) {
  struct Case {
    const char* name;
    bool wayland;
    const char* fragment;
    std::string image;
    std::vector<std::string> lines;
  } cases[] = {
      {"X11 with both types", false,
       R"(case "$*" in *TARGETS*) printf 'TARGETS\nimage/png\nimage/tiff\n' ;; *image/tiff*) printf T ;; esac)",
       "tiff T",
       {"xclip -selection clipboard -t TARGETS -o", "xclip -selection clipboard -t image/tiff -o"}},
      {"X11 with a PNG", false,
       R"(case "$*" in *TARGETS*) printf 'TARGETS\r\nimage/png\r\n' ;; *image/png*) printf P ;; esac)", "png P",
       {"xclip -selection clipboard -t TARGETS -o", "xclip -selection clipboard -t image/png -o"}},
      {"X11 with text only", false, R"(printf 'TARGETS\nUTF8_STRING\n')", "none",
       {"xclip -selection clipboard -t TARGETS -o"}},
      {"X11 with an empty clipboard", false, R"(echo "Error: target TARGETS not available" >&2; exit 1)", "none",
       {"xclip -selection clipboard -t TARGETS -o"}},
      {"Wayland with a PNG", true,
       R"(case "$*" in --list-types) printf 'text/plain\nimage/png\n' ;; *image/png) printf W ;; esac)", "png W",
       {"wl-paste --list-types", "wl-paste --no-newline --type image/png"}},
  };
  for (const Case& c : cases) {
    // Clears the earlier calls, so that lines() holds this case's alone.
    std::filesystem::remove(state.path() / "log");
    scenario(c.wayland ? "wl-paste" : "xclip", c.fragment);
    ScopedEnv session{"WAYLAND_DISPLAY", c.wayland ? "wayland-9" : nullptr};
    auto board = clipboard();
    auto read = board->read_image(rt);
    EXPECT_EQ(describe(run(std::move(read))), c.image) << c.name;
    EXPECT_EQ(lines(), c.lines) << c.name;
  }
}

TEST_F(DesktopTools, WithoutASessionOrItsToolTheClipboardIsUnsupported) {
  const std::string unsupported(kClipboardUnsupported);
  {
    // Here the tools are still on PATH and only the session is missing; below, the display is back
    // and PATH is an empty folder. Both must give the same message.
    ScopedEnv no_display{"DISPLAY", nullptr};
    auto none = SystemPasteboard().general();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().display(), unsupported);
  }
  lumenarch::testing::TempDir empty;
  ScopedEnv no_tools{"PATH", empty.path().c_str()};
  auto missing = SystemPasteboard().general();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), unsupported);
}

TEST_F(DesktopTools, AWriteLeavesItsServerRunningAndARefusalIsAnswered) {
  ScopedEnv session{"WAYLAND_DISPLAY", "wayland-9"};
  // The fake leaves a background process behind, as the real wl-copy does to serve the selection.
  // A write that waited for it would stall for up to a minute, and one that killed it would fail
  // the check below.
  scenario("wl-copy", R"(sleep 60 & echo $! > "$FAKE_DESKTOP_STATE/server.pid")");
  auto board = clipboard();
  auto write = board->write_png(rt, "PNGBYTES");
  ASSERT_TRUE(run(std::move(write)));
  EXPECT_EQ(lines(), (std::vector<std::string>{"wl-copy --type image/png"}));
  EXPECT_EQ(lumenarch::testing::read_file(state.path() / "wl-copy.in"), "PNGBYTES");
  // Signal 0 delivers nothing and only reports whether the process exists; the SIGKILL after it
  // cleans up.
  const pid_t server = std::stoi(lumenarch::testing::read_file(state.path() / "server.pid"));
  EXPECT_EQ(::kill(server, 0), 0) << "the selection server was ended";
  ::kill(server, SIGKILL);

  // The same clipboard object is used again: a nonzero exit must become the fixed refusal text.
  scenario("wl-copy", "exit 1");
  auto refused = board->write_png(rt, "PNGBYTES");
  auto r = run(std::move(refused));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), std::string(kClipboardWriteRefused));
}

TEST_F(DesktopTools, PastePinsTheImageTheToolsOffer) {
  lumenarch::testing::TempDir tmp;
  // The two images differ in size, 5x3 and 7x2, so the decoded sizes at the end tell which one
  // each window holds.
  lumenarch::testing::write_file(state.path() / "clip.tiff",
                                 fx::tiff(fx::pattern(5, 3, media::PixelLayout::Rgba), tmp / "a.tif"));
  lumenarch::testing::write_file(state.path() / "clip.png", fx::png(fx::pattern(7, 2, media::PixelLayout::Rgb)));
  lumenarch::testing::TestApp app;
  // The state is shared with the app, so the test can hand the command its clipboard and later
  // look into the windows it opened.
  auto st = std::make_shared<commands::screenshot::ScreenshotState>();
  app.state().manage(st);
  st->pasteboard = clipboard();
  struct Case {
    const char* name;
    const char* targets;
    std::string answer;
  } cases[] = {
      {"a TIFF", "image/tiff", "\"ok\":null"},
      {"a PNG", "image/png", "\"ok\":null"},
      {"text only", "UTF8_STRING", "\"err\":\"剪贴板中没有可贴出的图片\""},
  };
  for (const Case& c : cases) {
    // The fake lists only this case's target but could serve either image, so what gets pinned
    // depends on the listing. For UTF8_STRING neither image should be asked for.
    scenario("xclip", std::string(R"(case "$*" in *TARGETS*) echo )") + c.targets +
                          R"( ;; *image/tiff*) cat "$FAKE_DESKTOP_STATE/clip.tiff" ;;)"
                          R"( *image/png*) cat "$FAKE_DESKTOP_STATE/clip.png" ;; esac)");
    auto rec = std::make_shared<lumenarch::testing::ReplyRecorder>();
    CommandCall call;
    call.cmd = "screenshot_paste";
    call.args = *json::parse("{}");
    call.window = "main";
    call.reply = Reply(rec);
    call.app = &app;
    ASSERT_TRUE(app::invoke_handler(std::move(call)));
    EXPECT_EQ(rec->wait(), c.answer) << c.name;
  }
  // Two windows are expected from three pastes, since the text-only one must open none. The map is
  // read under its mutex, and the sizes follow the order of labels().
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
  for (const std::string& label : app.platform_.windows.labels()) {
    std::lock_guard lock(st->windows_mutex);
    auto img = media::decode(std::span(reinterpret_cast<const std::uint8_t*>(st->windows.at(label).image.data()),
                                       st->windows.at(label).image.size()));
    ASSERT_TRUE(img);
    sizes.emplace_back(img->width, img->height);
  }
  EXPECT_EQ(sizes, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{5, 3}, {7, 2}}));
}

// Exit status 1 is a cancel, not an error. Status 255 with a message on stderr is a failure that
// carries the message, and an answer that is no absolute path, such as "shot.png", is refused
// although zenity exited with 0.
TEST_F(DesktopTools, ZenityGetsEachDialogsArgumentsAndItsAnswerIsRead) {
  ZenityDialogs dialogs;
  FileDialog save;
  save.filters = {{"PNG 图片", {"png"}}};
  save.default_path = "截图-20231115-061320.png";
  struct Case {
    const char* name;
    const char* fragment;
    std::string answer;
  } cases[] = {
      {"a chosen path", "echo /home/u/shot.jpg", "/home/u/shot.jpg"},
      {"a cancel", "exit 1", "cancelled"},
      {"zenity's own complaint", "echo 'cannot open display' >&2; exit 255", "cannot open display"},
      {"an answer that is no path", "echo shot.png",
       "the dialog answered a location that is not a file path: \"shot.png\""},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(state.path() / "log");
    scenario("zenity", c.fragment);
    auto ask = dialogs.save(rt, save);
    auto r = run(std::move(ask));
    // Three outcomes in one string: the error text, the chosen path, or "cancelled" for a success
    // without a path.
    EXPECT_EQ(!r ? r.error().display() : *r ? **r : "cancelled", c.answer) << c.name;
    EXPECT_EQ(lines(), (std::vector<std::string>{"zenity --file-selection --save --confirm-overwrite "
                                                 "--filename=截图-20231115-061320.png --file-filter=PNG 图片 | *.png"}))
        << c.name;
  }

  std::filesystem::remove(state.path() / "log");
  // A file name may contain "|", zenity's default separator, so the paths are split at newlines:
  // "/a|1\n/b\n" gives two, and the final newline adds no empty third.
  scenario("zenity", R"(printf '/a|1\n/b\n')");
  FileDialog open;
  open.multiple = true;
  open.title = "选择";
  auto chosen = run(dialogs.open(rt, open));
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, (std::vector<std::string>{"/a|1", "/b"}));
  EXPECT_EQ(zenity_open_args(open), (std::vector<std::string>{"--file-selection", "--multiple", "--separator=\n",
                                                              "--title=选择"}));

  // The log must be empty before the message is sent, or the poll below would be satisfied by the
  // earlier open dialog.
  std::filesystem::remove(state.path() / "log");
  scenario("zenity", "exit 0");
  // Nothing is returned to wait on, so the call is watched for in the log. With --no-markup the
  // tags in the text are passed on as they are and shown literally.
  dialogs.message(rt, MessageDialog{"截图工具", "<b>没有</b>", MessageKind::Error});
  ASSERT_TRUE(eventually([&] { return !calls().empty(); }));
  EXPECT_EQ(lines(), (std::vector<std::string>{"zenity --error --no-markup --title=截图工具 --text=<b>没有</b>"}));
}

}  // namespace
}  // namespace lumenarch::shell
