/*
 * Runs the poster extraction with shell scripts in the worker's role, so its possible endings can
 * be played out without decoding a video. The script's exit status and the file it leaves at the
 * temporary path decide the result. The output folder is then listed to see that success leaves
 * the poster alone and a failed or killed worker leaves nothing.
 */
#include <gtest/gtest.h>

#include "media/codec.hpp"
#include "media/thumb.hpp"
#include "support/images.hpp"
#include "support/test_support.hpp"

namespace lumenarch::media {
namespace {

namespace fx = lumenarch::testing::images;
namespace stdfs = std::filesystem;
using testing::TempDir;

// Every file left in the folder, by name.
std::vector<std::string> files_in(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(out.begin(), out.end());
  return out;
}

// A worker that checks its arguments and then runs `body` with the
// temporary output path in $3.
std::string worker(const TempDir& tmp, const std::string& name, const std::string& body) {
  // A wrong argument count, flag or size ends the script with status 9 before `body` runs, so a
  // badly formed call cannot pass as a success.
  return testing::executable_script(tmp / "bin" / name,
                                    "[ \"$#\" = 4 ] && [ \"$1\" = --video-thumbnail-worker ] && [ \"$4\" = 480 ] || exit 9\n" +
                                        body);
}

TEST(VideoPoster, WorkerOutcomes) {
  TempDir tmp;
  testing::write_file(tmp / "ok.jpg", fx::jpeg(fx::pattern(320, 180, PixelLayout::Rgb), 95));
  // One pixel wider than the 480 passed to the worker.
  testing::write_file(tmp / "wide.jpg", fx::jpeg(fx::pattern(481, 10, PixelLayout::Rgb), 95));
  testing::write_file(tmp / "video.mp4", "x");
  struct Case { const char* name; std::string body; std::string error; };
  const Case cases[] = {
      {"writes a poster", "cp '" + (tmp / "ok.jpg").string() + "' \"$3\"\n", ""},
      {"poster too wide", "cp '" + (tmp / "wide.jpg").string() + "' \"$3\"\n", "media: 视频封面尺寸无效"},
      {"fails", "exit 1\n", "media: 视频封面提取失败"},
      {"writes nothing", "exit 0\n", "media: No such file or directory (os error 2)"},
      {"writes garbage", "echo nope > \"$3\"\n", "media: The image format could not be determined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The test does not create this folder, so the extraction has to. Case names contain spaces,
    // hence the quotes around $3 in the bodies.
    const auto out_dir = tmp / "thumbs" / c.name;
    const auto out = out_dir / "ASSET.jpg";
    thumb::PosterOptions opts;
    opts.worker = worker(tmp, std::string("w") + std::to_string(&c - cases), c.body);
    auto r = thumb::extract_video_poster(tmp / "video.mp4", out, opts);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().display();
      auto poster = decode_file(out);
      ASSERT_TRUE(poster);
      EXPECT_EQ(poster->width, 320u);
      EXPECT_EQ(files_in(out_dir), std::vector<std::string>{"ASSET.jpg"});
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), c.error);
      EXPECT_TRUE(files_in(out_dir).empty());  // no poster, no temporary file
    }
  }
}

TEST(VideoPoster, HangingWorkerIsKilled) {
  TempDir tmp;
  thumb::PosterOptions opts;
  // The touch leaves a temporary file to clean up. With exec, sleep replaces the shell, so killing
  // the worker ends the sleep itself.
  opts.worker = worker(tmp, "hang", "touch \"$3\"\nexec sleep 30\n");
  opts.kill_after = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  auto r = thumb::extract_video_poster(tmp / "v.mp4", tmp / "out" / "A.jpg", opts);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "media: 视频封面提取超时");
  // The lower bound shows that the limit was waited out, the upper one that the 30-second sleep
  // was not.
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_TRUE(files_in(tmp / "out").empty());
}

TEST(VideoPoster, StartAndFolderFailuresAreIo) {
  TempDir tmp;
  thumb::PosterOptions opts;
  opts.worker = tmp / "no-such-worker";
  auto r = thumb::extract_video_poster(tmp / "v.mp4", tmp / "out" / "A.jpg", opts);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(AppError::Kind::Io));
  // A regular file sits where the output folder should be, so the folder cannot be created.
  testing::write_file(tmp / "file", "x");
  auto f = thumb::extract_video_poster(tmp / "v.mp4", tmp / "file" / "A.jpg", opts);
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().is(AppError::Kind::Io));
}

}  // namespace
}  // namespace lumenarch::media
