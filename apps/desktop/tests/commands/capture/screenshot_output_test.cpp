/*
 * Follows a screenshot out of the app: from a Base64 PNG data URL, through decoding and its
 * limits, to the clipboard, a saved file or a pinned window. The plain tests call the decoding,
 * conversion and naming functions directly and compare exact texts. The fixture tests send JSON
 * commands through a TestApp, then look at its platform and at the shared ScreenshotState for the
 * effect. A delivery from the snip window needs the id of the running session, so those tests
 * start one first, while "main" goes without.
 */
#include "commands/capture/screenshot_output.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "app/dispatch.hpp"
#include "base/base64.hpp"
#include "commands/capture/screenshot.hpp"
#include "json/parse.hpp"
#include "media/codec.hpp"
#include "shell/dialogs.hpp"
#include "shell/pasteboard.hpp"
#include "support/images.hpp"
#include "support/test_app.hpp"
#include "support/test_support.hpp"
#include "support/table_call.hpp"

namespace lumenarch::commands::screenshot {
namespace {

namespace fx = lumenarch::testing::images;
using testing::ReplyRecorder;
using testing::TestApp;

std::string data_url(const std::string& png) { return std::string(kPngDataUrlPrefix) + base::base64::encode(png); }

std::string png_of(std::uint32_t w, std::uint32_t h) { return fx::png(fx::pattern(w, h, media::PixelLayout::Rgba)); }

// The first bytes of a PNG file of w × h: enough for the bounds, which are
// checked before any pixel is read.
std::string png_header(std::uint32_t w, std::uint32_t h) {
  // The chunk type belongs in this string because a PNG checksum covers type and data, but not the
  // length in front of them.
  std::string ihdr = "IHDR";
  // PNG numbers are big-endian, so the highest byte goes first: 32,769 is 0x8001 and becomes 00 00
  // 80 01.
  for (std::uint32_t v : {w, h})
    for (int i = 3; i >= 0; --i) ihdr += char((v >> (8 * i)) & 255);
  // Bit depth 8, colour type 6 (RGBA), then the compression, filter and interlace methods. The
  // length 5 is spelled out because the literal holds zero bytes, at which a plain C string would
  // end.
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);
  // CRC-32 bit by bit, as PNG asks for. In the inner loop 0 - (crc & 1) is all ones when the low
  // bit is set and zero otherwise, so the polynomial is mixed in without a branch.
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char ch : ihdr) {
    crc ^= ch;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  crc ^= 0xffffffffu;
  // Eight bytes of signature and the chunk length 13, which is 4 + 4 for the sides and 5 for the
  // rest. With the 17 bytes of type and data and 4 of checksum, the result is 33 bytes long.
  std::string out("\x89PNG\r\n\x1a\n\x00\x00\x00\x0d", 12);
  out += ihdr;
  for (int i = 3; i >= 0; --i) out += char((crc >> (8 * i)) & 255);
  return out;
}

// The text of the error or "ok".
std::string outcome(const Result<media::Image>& r) { return r ? "ok" : r.error().display(); }

TEST(DecodeDataUrl, TheBoundIsTheWholeText) {
  // Prefix and filler together are exactly kMaxDataUrl characters, so the limit counts the prefix
  // too and is inclusive. The filler has to be something the Base64 decoder refuses, since its
  // error is the expected text.
  std::string url = std::string(kPngDataUrlPrefix) + std::string(kMaxDataUrl - kPngDataUrlPrefix.size(), 'A');
  // Accepted by length, so the Base64 decoder has its say.
  const std::string fault = base::base64::decode(std::string_view(url).substr(kPngDataUrlPrefix.size())).error();
  EXPECT_EQ(outcome(decode_data_url(url)), fault);
  // One character more, and the size message takes the place of the decoder's fault: the length is
  // judged before the Base64.
  url += 'A';
  EXPECT_EQ(outcome(decode_data_url(url)), "截图超过大小限制");
}

// Each case is meant to fail at one stage only: prefix, Base64, PNG signature, sides, then memory.
// 16,000 x 7,000 passes the limit on the sides, but at 4 bytes a pixel needs 448,000,000 bytes,
// more than the 419,430,400 allowed. The refused sizes need only a header, while 32,768 x 1 must
// decode in full and so is a real PNG.
TEST(DecodeDataUrl, PrefixAndDecoderTexts) {
  const std::string jpeg = fx::jpeg(fx::pattern(4, 4, media::PixelLayout::Rgb), 90);
  struct Case {
    const char* name;
    std::string url;
    std::string expected;
  } cases[] = {
      {"the type in upper case", "data:image/PNG;base64," + base::base64::encode(png_of(2, 2)), "截图必须是 PNG"},
      {"a JPEG data URL", "data:image/jpeg;base64," + base::base64::encode(jpeg), "截图必须是 PNG"},
      {"Base64 with a stray character", std::string(kPngDataUrlPrefix) + "iVBO*w==",
       base::base64::decode("iVBO*w==").error()},
      {"JPEG bytes under the PNG type", data_url(jpeg), "Format error decoding Png: Not a PNG file"},
      {"32,768 pixels wide", data_url(png_of(32'768, 1)), "ok"},
      {"32,769 pixels wide", data_url(png_header(32'769, 1)),
       "Dimension limit exceeded: a 32769x1 picture is larger than 32768x32768"},
      {"32,769 pixels high", data_url(png_header(1, 32'769)),
       "Dimension limit exceeded: a 1x32769 picture is larger than 32768x32768"},
      {"over the decoding memory", data_url(png_header(16'000, 7'000)),
       "Memory limit exceeded: a 16000x7000 picture needs more than 419430400 bytes"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(decode_data_url(c.url)), c.expected) << c.name;
}

// The source has three channels, so the fourth byte of the first pixel, 255, can only come from
// the conversion: the picture becomes opaque.
TEST(DecodeDataUrl, GivesRgbaWhateverThePngHeld) {
  auto rgb = decode_data_url(data_url(fx::png(fx::flat(3, 2, 10, 20, 30))));
  ASSERT_TRUE(rgb) << rgb.error().display();
  EXPECT_EQ(rgb->layout, media::PixelLayout::Rgba);
  EXPECT_EQ(std::vector<std::uint8_t>(rgb->pixels.begin(), rgb->pixels.begin() + 4),
            (std::vector<std::uint8_t>{10, 20, 30, 255}));
}

TEST(ClipboardRgba, ABufferShorterThanItsSizeIsInvalid) {
  // A 4 x 4 grey image takes 16 bytes. Cutting it to 15 leaves width and height as they were, so
  // only a check of the buffer against the size can notice.
  media::Image short_grey(4, 4, media::PixelLayout::Gray);
  short_grey.pixels.resize(15);
  auto r = clipboard_rgba(short_grey);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "剪贴板图片无效");
  // The same image at full length passes, and its 16 grey pixels come out as 16 x 4 = 64 bytes.
  auto whole = clipboard_rgba(media::Image(4, 4, media::PixelLayout::Gray));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), 64u);
}

TEST(ProposedFileName, IsTheLocalTimeInTheName) {
  {
    // POSIX writes the offset with the sign turned round, so CST-8 is eight hours ahead of UTC.
    // The time below is 22:13:20 UTC on 14 November 2023, which is 06:13:20 on the 15th there. The
    // block ends before the second tzset, so that call reads TZ after the override has gone out of
    // scope.
    lumenarch::testing::ScopedEnv tz("TZ", "CST-8");
    ::tzset();
    EXPECT_EQ(proposed_file_name(1'700'000'000), "截图-20231115-061320.png");
  }
  ::tzset();
}

class ScreenshotOutput : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test goes on without its window.
  void SetUp() override {
    app.state().manage(state);
    ASSERT_TRUE(app.platform_.windows.create(shell::WindowConfig{}));
  }

  // Answers with the reply as text. The two bracketed texts keep a command that was not found
  // apart from one that never replied. The arguments must be valid JSON, because the parse result
  // is dereferenced at once.
  std::string call(std::string cmd, std::string args, std::string window) {
    auto rec = send_call(app, std::move(cmd), *json::parse(args), std::move(window));
    return rec ? rec->wait().value_or("<no answer>") : "<not found>";
  }

  // An empty session is sent as JSON null, not as an empty string. The request is joined by hand,
  // so action and session must not hold quotes or backslashes. The picture is always 3 x 2, which
  // the copy test relies on when it checks the width.
  std::string output(const std::string& action, const std::string& session, const std::string& window) {
    const std::string s = session.empty() ? "null" : "\"" + session + "\"";
    return call("screenshot_output",
                R"({"data":")" + data_url(png_of(3, 2)) + R"(","action":")" + action + R"(","session":)" + s + "}",
                window);
  }

  // A capture session on one display; its id.
  std::string start_session() {
    // A 4 x 4 display with 4 bytes a pixel, hence 64 bytes of picture.
    app.platform_.screen_capture.set_displays({{{0, 0, 4, 4}, 4, 4, std::string(64, '\x20')}});
    EXPECT_EQ(call("screenshot_start", "{}", "main"), "\"ok\":null");
    std::lock_guard lock(state->windows_mutex);
    return state->windows.at("snip-0").session;
  }

  // Asks the state rather than the platform's window list: the entry in this map is what shows
  // that a session is still running.
  bool snip_entry() {
    std::lock_guard lock(state->windows_mutex);
    return state->windows.contains("snip-0");
  }

  TestApp app;
  // Shared with the app from SetUp on, so tests see what the commands change. Its window map is
  // read under windows_mutex.
  std::shared_ptr<ScreenshotState> state = std::make_shared<ScreenshotState>();
};

// The refused calls come first, so that the empty pasteboard shows that none of them wrote
// anything. A missing session and a wrong one get the same answer, and action names are matched by
// case.
TEST_F(ScreenshotOutput, SessionsDecideWhoMayDeliver) {
  const std::string session = start_session();
  EXPECT_EQ(output("copy", "", "snip-0"), "\"err\":\"截图已结束\"");
  EXPECT_EQ(output("copy", "01OTHER", "snip-0"), "\"err\":\"截图已结束\"");
  EXPECT_EQ(output("copy", "", "settings"), "\"err\":\"此窗口不能使用截图工具\"");
  EXPECT_TRUE(app.platform_.pasteboard.writes().empty());
  EXPECT_EQ(output("Copy", "", "main"), "\"err\":\"未知截图操作\"");
  // "main" needs no session, and leaves the capture alone.
  EXPECT_EQ(output("copy", "", "main"), "\"ok\":true");
  EXPECT_TRUE(snip_entry());
  // A copy from the snip window delivers and ends its session.
  EXPECT_EQ(output("copy", session, "snip-0"), "\"ok\":true");
  EXPECT_FALSE(snip_entry());
  EXPECT_FALSE(state->capture_active);
  auto writes = app.platform_.pasteboard.writes();
  // One write from "main" and one from the snip window; index 1 is the later one, the copy made
  // with the session.
  ASSERT_EQ(writes.size(), 2u);
  auto copied = media::decode(std::span(reinterpret_cast<const std::uint8_t*>(writes[1].data()), writes[1].size()));
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->width, 3u);
  // The clipboard was obtained once and kept.
  EXPECT_EQ(app.platform_.pasteboard.lookups(), 1);
}

// Two different stages fail: reaching the clipboard, then writing to it. The second answer also
// shows that the first failure was not kept, since the next copy gets as far as the write.
TEST_F(ScreenshotOutput, ClipboardFailuresAreAnswered) {
  app.platform_.pasteboard.set_supported(false);
  EXPECT_EQ(output("copy", "", "main"),
            "\"err\":\"The selected clipboard is not supported with the current system configuration.\"");
  app.platform_.pasteboard.set_supported(true);
  app.platform_.pasteboard.refuse_writes(true);
  EXPECT_EQ(output("copy", "", "main"),
            "\"err\":\"Unknown error while interacting with the clipboard: Failed to write the image to the "
            "pasteboard (`writeObjects` returned NO).\"");
}

TEST_F(ScreenshotOutput, ACancelledSaveKeepsTheSessionAndAChosenNameGetsPng) {
  // A home without a pictures folder: the dialog is given the name alone.
  lumenarch::testing::TempDir home;
  lumenarch::testing::ScopedEnv home_env{"HOME", home.path().c_str()};
  lumenarch::testing::ScopedEnv config_env{"XDG_CONFIG_HOME", (home.path() / ".config").c_str()};
  const std::string session = start_session();
  // No value stands for a cancelled dialog. That answers false rather than an error, and the
  // session has to survive it, because the same id is used again for the second save below.
  app.platform_.dialogs.answer(std::nullopt);
  EXPECT_EQ(output("save", session, "snip-0"), "\"ok\":false");
  EXPECT_TRUE(snip_entry());
  auto shown = app.platform_.dialogs.shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].kind, "save");
  EXPECT_EQ(shown[0].file.filters, (std::vector<shell::FileFilter>{{"PNG 图片", {"png"}}}));
  ASSERT_TRUE(shown[0].file.default_path);
  EXPECT_TRUE(shown[0].file.default_path->starts_with("截图-"));

  lumenarch::testing::TempDir dir;
  // The name ends in .jpg on purpose: the chosen path is kept as it is, and the contents are PNG
  // all the same. The file already exists, so the save must also replace what was there.
  const std::string target = (dir.path() / "shot.jpg").string();
  lumenarch::testing::write_file(target, "an older file, longer than nothing");
  app.platform_.dialogs.answer(std::vector<std::string>{target});
  EXPECT_EQ(output("save", session, "snip-0"), "\"ok\":true");
  EXPECT_FALSE(snip_entry());
  auto saved = media::decode_file(target);
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(lumenarch::testing::read_file(target).substr(1, 3), "PNG");

  // The folder of this path does not exist, and the save reports that instead of creating it.
  app.platform_.dialogs.answer(std::vector<std::string>{(dir.path() / "missing" / "shot.png").string()});
  EXPECT_EQ(output("save", "", "main"), "\"err\":\"No such file or directory (os error 2)\"");
}

// The save dialog starts in the person's pictures folder (as the desktop
// names it), and once something was saved, where that went.
TEST_F(ScreenshotOutput, TheSaveDialogStartsInThePicturesFolderThenWhereTheLastSaveWent) {
  namespace fs = std::filesystem;
  lumenarch::testing::TempDir home;
  lumenarch::testing::ScopedEnv home_env{"HOME", home.path().c_str()};
  lumenarch::testing::ScopedEnv config_env{"XDG_CONFIG_HOME", (home.path() / ".config").c_str()};
  // Opens the dialog and cancels it, so that asking for the folder saves nothing. Gives an empty
  // path when there was no dialog or no default path, and also when the default was a bare name.
  auto opened_in = [&] {
    app.platform_.dialogs.answer(std::nullopt);
    EXPECT_EQ(output("save", "", "main"), "\"ok\":false");
    auto shown = app.platform_.dialogs.shown();
    return shown.empty() || !shown.back().file.default_path ? fs::path() : fs::path(*shown.back().file.default_path).parent_path();
  };
  // No user-dirs.dirs exists yet, so the plain Pictures folder is the one found.
  fs::create_directories(home.path() / "Pictures");
  EXPECT_EQ(opened_in(), home.path() / "Pictures");
  // The desktop's own name for it wins.
  fs::create_directories(home.path() / "图片");
  lumenarch::testing::write_file(home.path() / ".config/user-dirs.dirs", "XDG_PICTURES_DIR=\"$HOME/图片\"\n");
  EXPECT_EQ(opened_in(), home.path() / "图片");

  const fs::path elsewhere = home.path() / "work";
  fs::create_directories(elsewhere);
  app.platform_.dialogs.answer(std::vector<std::string>{(elsewhere / "shot.png").string()});
  ASSERT_EQ(output("save", "", "main"), "\"ok\":true");
  // The folder of the last save goes before the desktop's pictures folder, though that one still
  // exists.
  EXPECT_EQ(opened_in(), elsewhere);
  // A last folder that is gone no longer counts.
  fs::remove_all(elsewhere);
  EXPECT_EQ(opened_in(), home.path() / "图片");
}

TEST_F(ScreenshotOutput, PinningOpensAPinWindowOfTheImage) {
  EXPECT_EQ(output("pin", "", "main"), "\"ok\":true");
  std::vector<std::string> pins;
  for (const std::string& l : app.platform_.windows.labels())
    if (l.starts_with("pin-")) pins.push_back(l);
  ASSERT_EQ(pins.size(), 1u);
  std::lock_guard lock(state->windows_mutex);
  // The image is stored under the label of its window. Byte 0 of a PNG is 0x89, so the letters
  // start at 1.
  EXPECT_EQ(state->windows.at(pins[0]).image.substr(1, 3), "PNG");
}

// The offered type decides how the bytes are read: a good PNG labelled as TIFF is refused. The
// broken PNG is cut at 40 bytes, past its 33 bytes of signature and header, so it fails only
// further in. Each failure gives the same answer as an empty clipboard.
TEST_F(ScreenshotOutput, PasteTakesTheClipboardImage) {
  lumenarch::testing::TempDir tmp;
  struct Case {
    const char* name;
    std::optional<shell::ClipboardImage> clipboard;
    std::string answer;
  } cases[] = {
      {"a TIFF", shell::ClipboardImage{shell::ClipboardImage::Type::Tiff, fx::tiff(fx::pattern(5, 3, media::PixelLayout::Rgb), tmp / "a.tif")},
       "\"ok\":null"},
      {"a PNG", shell::ClipboardImage{shell::ClipboardImage::Type::Png, png_of(6, 2)}, "\"ok\":null"},
      {"PNG bytes offered as TIFF", shell::ClipboardImage{shell::ClipboardImage::Type::Tiff, png_of(6, 2)},
       "\"err\":\"剪贴板中没有可贴出的图片\""},
      {"a broken PNG", shell::ClipboardImage{shell::ClipboardImage::Type::Png, png_of(6, 2).substr(0, 40)},
       "\"err\":\"剪贴板中没有可贴出的图片\""},
      {"no image", std::nullopt, "\"err\":\"剪贴板中没有可贴出的图片\""},
  };
  std::size_t pins = 0;
  for (const Case& c : cases) {
    app.platform_.pasteboard.set_image(c.clipboard);
    EXPECT_EQ(call("screenshot_paste", "{}", "pin-x"), c.answer) << c.name;
    if (c.answer == "\"ok\":null") ++pins;
  }
  // Counted after all the cases, so a refused paste that still left a window open would show. The
  // caller's label "pin-x" adds nothing, as no such window was created.
  std::size_t open = 0;
  for (const std::string& l : app.platform_.windows.labels()) open += l.starts_with("pin-");
  EXPECT_EQ(open, pins);
  EXPECT_EQ(call("screenshot_paste", "{}", "settings"), "\"err\":\"此窗口不能使用截图工具\"");
}

}  // namespace
}  // namespace lumenarch::commands::screenshot
