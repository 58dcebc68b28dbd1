// Imports through the library's page while its thumbnails load: the program
// keeps running, and none of WebKit's objects is released off the main
// thread (a test run counts those).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "json/value.hpp"
#include "json/write.hpp"
#include "shell/desktop.hpp"
#include "support/desktop_session.hpp"
#include "support/frontend_page.hpp"
#include "support/images.hpp"

namespace lumenarch::testing {
namespace {

namespace fs = std::filesystem;
namespace fx = images;

// A JPEG that says it is turned a quarter: an Exif block right after SOI.
std::string turned_jpeg() {
  // The 90 by 60 picture gets an orientation tag of 6, which asks a viewer to turn it a quarter
  // clockwise, so it should be shown 60 wide and 90 high. The tag is built by hand as a tiny TIFF
  // structure.
  const std::string jpeg = fx::jpeg(fx::photo(90, 60, 7), 90);
  // The length is given because the header holds zero bytes, at which a plain C string would end.
  // "II" announces little-endian numbers, and the 8 puts the tag directory right behind this
  // 8-byte header.
  std::string tiff = std::string("II*\0\x08\0\0\0", 8);
  fx::put16(tiff, 1);
  // One directory entry: tag 0x0112 (orientation), type 3 (16-bit), one value, then the value 6.
  // The closing zero pads the value to the four bytes its field must fill.
  fx::put16(tiff, 0x0112); fx::put16(tiff, 3); fx::put32(tiff, 1); fx::put16(tiff, 6); fx::put16(tiff, 0);
  fx::put32(tiff, 0);
  const std::string payload = std::string("Exif\0\0", 6) + tiff;
  std::string app1 = "\xFF\xE1";
  // A JPEG segment's length is big-endian, unlike the TIFF inside, and counts its own two bytes
  // but not the marker. Here the payload is 6 + 26 = 32 bytes, so 34 is written as 0x00 0x22.
  app1 += char((payload.size() + 2) >> 8);
  app1 += char((payload.size() + 2) & 255);
  return jpeg.substr(0, 2) + app1 + payload + jpeg.substr(2);
}

// Arguments are wrapped in single quotes for the shell, so none may contain one. A failed
// assertion returns from this helper only; the caller carries on.
void magick(const std::vector<std::string>& args) {
  std::string line = "convert";
  for (const auto& a : args) line += " '" + a + "'";
  ASSERT_EQ(std::system(line.c_str()), 0) << line;
}

// Seventeen files of the kinds a designer's folder holds, readable or not.
std::vector<fs::path> mixed_files(const fs::path& dir) {
  fs::create_directories(dir);
  std::vector<fs::path> out;
  auto put = [&](const std::string& name, const std::string& bytes) {
    write_file(dir / name, bytes);
    out.push_back(dir / name);
  };
  // Scratch space for the encoders. It lies inside the folder but is never listed in the result,
  // and it is removed before returning.
  const fs::path tmp = dir / ".work";
  fs::create_directories(tmp);
  put("moving.gif", fx::gif(fx::flat(40, 30, 200, 40, 40), tmp / "a.gif"));
  out.push_back(fx::make_clip(dir / "clip.mp4", "64x48", 1.0));
  out.push_back(fx::make_clip(dir / "clip.webm", "64x48", 1.0, "libvpx"));
  magick({"-size", "64x48", "gradient:red-blue", "-colorspace", "CMYK", (dir / "print-cmyk.jpg").string()});
  out.push_back(dir / "print-cmyk.jpg");
  put("turned.jpg", turned_jpeg());
  put("scan.tiff", fx::tiff(fx::photo(70, 50, 3), tmp / "a.tiff"));
  magick({"-size", "64x48", "gradient:white-black", "-depth", "16", ("PNG48:" + (dir / "deep-16bit.png").string())});
  out.push_back(dir / "deep-16bit.png");
  put("corrupt.jpg", std::string("\xFF\xD8\xFF\xE0 this is not a picture", 28));
  put("empty.png", "");
  const std::string whole = fx::png(fx::photo(80, 60, 11));
  // A third of a valid PNG: it starts with the right signature and then breaks off.
  put("truncated.png", whole.substr(0, whole.size() / 3));
  put("notes.txt", "not a picture\n");
  put("say \"hi\".png", fx::png(fx::photo(50, 40, 12)));
  put("海边的日落.jpg", fx::jpeg(fx::photo(60, 40, 13), 85));
  // 230 bytes with the extension, near the 255 that common Linux filesystems allow for a name.
  put(std::string(226, 'n') + ".png", fx::png(fx::photo(30, 30, 14)));
  put("poster.webp", fx::webp(fx::photo(64, 64, 15)));
  put("icon.bmp", fx::bmp(fx::photo(32, 32, 16)));
  put("plain.jpg", fx::jpeg(fx::photo(48, 48, 17), 80));
  fs::remove_all(tmp);
  return out;
}

TEST(ImportStress, ImportsThroughThePageWhileThumbnailsLoadReleaseNothingOffTheMainThread) {
  // Declared before the session, so both folders outlive the program that uses them.
  TempDir dialog_bin, dialog_state;
  fs::create_symlink(fs::path(LUMENARCH_SOURCE_DIR) / "apps/desktop/tests/fixtures/bin/zenity",
                     dialog_bin.path() / "zenity");
  const char* path = std::getenv("PATH");
  DesktopSessionOptions o;
  o.env = {"PATH=" + dialog_bin.path().string() + ":" + (path ? path : "/usr/bin:/bin"),
           "FAKE_DESKTOP_STATE=" + dialog_state.path().string()};
  DesktopSession s(o);
  ASSERT_TRUE(s.ready()) << s.why();

  // A library that already holds a hundred assets.
  const fs::path held = s.home() / "held";
  fs::create_directories(held);
  // Seeds 100 to 199 make each picture different.
  for (int i = 0; i < 100; ++i) write_file(held / fmt::format("held-{:03}.png", i), fx::png(fx::photo(64, 48, 100 + i)));
  bridge_call(s, "import_folder", json::to_string(json::Value(json::Object{{"path", json::Value(held.string())}})));
  ASSERT_EQ(bridge_call(s, "count_assets").as_unsigned(), 100u);

  const auto files = mixed_files(s.home() / "混合 素材");
  ASSERT_EQ(files.size(), 17u);
  // The answer is a shell command: printf reuses its format for each argument, which gives one
  // path a line. Single quotes keep the spaces and double quotes in the names intact.
  std::string answer = "printf '%s\\n'";
  for (const auto& f : files) answer += " '" + f.string() + "'";
  write_file(dialog_state.path() / "zenity", answer + "\n");

  for (int round = 0; round < 30; ++round) {
    // The extra fetches start once the import panel shows and are awaited after it is done, so the
    // two overlap. The query, such as ?round=3-1, makes each address new. With no pictures at all
    // the script returns an empty list, not true, so a round without load fails too.
    const std::string done = run_page(s, "main", "", fmt::format(R"(
      await until("the grid's pictures", () => $$(".tile img").some((i) => i.src));
      // Every tile's picture asked for four times more at once, beside the grid's own.
      const pictures = $$(".tile img").map((i) => i.src).filter(Boolean).flatMap((src) => [1, 2, 3, 4].map((k) => `${{src}}?round={}-${{k}}`));
      $$(".topbar button").find((b) => b.textContent === "导入文件").click();
      await until("the import's start", () => $(".import-panel"));
      const loads = pictures.map((src) => fetch(src).then(async (r) => (r.ok && (await r.arrayBuffer()).byteLength > 0) || `${{r.status}} ${{src}}`));
      await until("the import's end", () => $(".import-panel[data-import=done]"));
      const failed = (await Promise.all(loads)).filter((x) => x !== true);
      $(".import-panel button").click();
      return pictures.length > 0 && failed.length === 0 || failed.slice(0, 3);)", round), 120s);
    ASSERT_EQ(done, "true") << "round " << round;
  }
  EXPECT_EQ(bridge_call(s, std::string(shell::Desktop::kStrayReleasesCommand)).as_unsigned(), 0u);
  // Guards against rounds that end properly but bring nothing in.
  EXPECT_GT(bridge_call(s, "count_assets").as_unsigned(), 100u);
}

}  // namespace
}  // namespace lumenarch::testing
