// The worker mode and the frame extractor, on clips made by ffmpeg. This test
// program can itself run as the poster worker: started with the worker
// selector it does only that, before the test runner starts, so the poster
// child process is exercised end to end with the real extractor.
#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../../native/video_thumbnail.h"
#include "app/video_thumbnail_worker.hpp"
#include "media/codec.hpp"
#include "media/thumb.hpp"
#include "support/images.hpp"
#include "support/test_support.hpp"

namespace {

// Initialised before `main`, which is how the worker mode gets ahead of the test runner. In an
// ordinary run the selector is absent, the lambda returns false and the tests start as usual.
[[maybe_unused]] const bool ran_as_worker = [] {
  // No `argc` or `argv` is at hand during static initialisation, so the command line is read from
  // Linux's `/proc`, where each argument ends with a NUL.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
  if (args.size() < 2 || args[1] != lumenarch::app::kVideoThumbnailSelector) return false;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  // `_Exit` ends the process with the worker's status at once, without running destructors or exit
  // handlers, so `main` is never reached.
  std::_Exit(lumenarch::app::video_thumbnail_worker(static_cast<int>(argv.size()), argv.data()));
}();

namespace fx = lumenarch::testing::images;
namespace media = lumenarch::media;
namespace stdfs = std::filesystem;
using lumenarch::testing::TempDir;

// Throws on a file that cannot be decoded, which the test framework reports as a failure of the
// running test.
media::Image decoded(const stdfs::path& p) {
  auto img = media::decode_file(p);
  if (!img) throw std::runtime_error(img.error().display());
  return std::move(*img);
}


// Averages each colour channel on a 0 to 255 scale. After conversion the pixels are red, green and
// blue bytes in turn, so `i % 3` picks the channel and a third of the byte count is the number of
// pixels. The image must not be empty.
std::array<double, 3> mean_rgb(const media::Image& img) {
  const media::Image rgb = media::to_rgb8(img);
  std::array<double, 3> sum{};
  for (std::size_t i = 0; i < rgb.pixels.size(); ++i) sum[i % 3] += rgb.pixels[i];
  for (auto& s : sum) s /= rgb.pixels.size() / 3.0;
  return sum;
}

// Mean difference per colour byte, from 0 for equal images to 255. The loop runs over the first
// image and indexes the second alike, so both must have the same dimensions.
double mean_abs_diff(const media::Image& a, const media::Image& b) {
  const media::Image ra = media::to_rgb8(a), rb = media::to_rgb8(b);
  double sum = 0;
  for (std::size_t i = 0; i < ra.pixels.size(); ++i) sum += std::abs(int(ra.pixels[i]) - int(rb.pixels[i]));
  return sum / ra.pixels.size();
}

// Calls the worker inside this process, with a program name put in front so that the selector
// lands at index 1 as on a real command line.
int run_worker(std::vector<std::string> args) {
  args.insert(args.begin(), "lumenarch-desktop");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  return lumenarch::app::video_thumbnail_worker(static_cast<int>(argv.size()), argv.data());
}

// The size limit must be a whole number from 1 to 1024: 0 and 1025 are refused, 1024 is taken. A
// leading plus is allowed, a minus or a space is not. 4294967297 is 2^32 + 1, which would pass as
// 1 if it were cut to 32 bits. The `\xff` byte makes an output path that is not valid UTF-8.
TEST(VideoThumbnailWorker, ArgumentsAndStatuses) {
  TempDir tmp;
  const auto clip = fx::make_clip(tmp / "c.mp4", "320x240", 1).string();
  const std::string out = (tmp / "o.jpg").string();
  struct Case { std::vector<std::string> args; int status; };
  const Case cases[] = {
      {{"--video-thumbnail-worker", clip, out}, 2},
      {{"--video-thumbnail-worker", clip, out, "480", "x"}, 2},
      {{"--video-thumbnail-worker", clip, out, "0"}, 2},
      {{"--video-thumbnail-worker", clip, out, "1025"}, 2},
      {{"--video-thumbnail-worker", clip, out, "-5"}, 2},
      {{"--video-thumbnail-worker", clip, out, " 480"}, 2},
      {{"--video-thumbnail-worker", clip, out, "4294967297"}, 2},
      {{"--video-thumbnail-worker", clip, out, ""}, 2},
      {{"--video-thumbnail-worker", clip, std::string("o\xff.jpg"), "480"}, 2},
      {{"--video-thumbnail-worker", (tmp / "missing.mp4").string(), out, "480"}, 1},
      {{"--video-thumbnail-worker", clip, out, "+480"}, 0},
      {{"--video-thumbnail-worker", clip, out, "1024"}, 0},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(run_worker(c.args), c.status) << shown;
  }
}

TEST(VideoThumbnail, FitsTheBoundAndKeepsTheAspect) {
  TempDir tmp;
  // `max` bounds the longer side: 1920x1080 within 320 gives 320x180, and 640x480 within 480 gives
  // 480x360. A clip already smaller than the bound is not enlarged, so 320x240 stays as it is.
  struct Case { const char* name; std::string size; double seconds; const char* codec; std::uint32_t max, w, h; };
  const Case cases[] = {
      {"a.mp4", "1920x1080", 1.5, "libx264", 320, 320, 180},
      {"b.webm", "640x480", 1.5, "libvpx", 480, 480, 360},
      {"short.mp4", "320x240", 0.5, "libx264", 480, 320, 240},  // no frame at 1 s: the one at 0 s
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto clip = fx::make_clip(tmp / c.name, c.size, c.seconds, c.codec);
    const auto out = tmp / (std::string(c.name) + ".jpg");
    ASSERT_EQ(lumenarch_video_thumbnail(clip.c_str(), out.c_str(), c.max), 0);
    const auto img = decoded(out);
    EXPECT_EQ(img.width, c.w);
    EXPECT_EQ(img.height, c.h);
  }
}

TEST(VideoThumbnail, TakesTheFrameAtOneSecond) {
  TempDir tmp;
  const auto clip = tmp / "rb.mp4";
  // One second of red followed by one of blue, so the frame at 1 s is blue and any earlier one is
  // red.
  fx::ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=320x240:d=1[a];color=c=blue:s=320x240:d=1[b];[a][b]concat=n=2[out0]",
              "-c:v", "libx264", "-pix_fmt", "yuv420p", clip.string()});
  const auto out = tmp / "rb.jpg";
  ASSERT_EQ(lumenarch_video_thumbnail(clip.c_str(), out.c_str(), 480), 0);
  const auto rgb = mean_rgb(decoded(out));
  // The limits are loose because video and JPEG compression both shift pure colours a little.
  EXPECT_LT(rgb[0], 60);
  EXPECT_GT(rgb[2], 180);
}

TEST(VideoThumbnail, AppliesTheDisplayRotation) {
  TempDir tmp;
  const auto plain = fx::make_clip(tmp / "plain.mp4", "640x360", 1.5);
  const auto rotated = tmp / "rotated.mp4";
  // The stream is copied and only the rotation tag is added, so the stored frames are still
  // 640x360 and the extractor has to turn them itself.
  fx::ffmpeg({"-i", plain.string(), "-c", "copy", "-metadata:s:v:0", "rotate=90", rotated.string()});
  const auto out = tmp / "r.jpg";
  ASSERT_EQ(lumenarch_video_thumbnail(rotated.c_str(), out.c_str(), 480), 0);
  const auto img = decoded(out);
  // Upright the clip is 360x640; bounding the height to 480 scales the width to 360 * 480 / 640 =
  // 270.
  EXPECT_EQ(img.width, 270u);
  EXPECT_EQ(img.height, 480u);
  // ffmpeg's own upright rendering of the frame at 1 s.
  const auto ref = tmp / "ref.png";
  fx::ffmpeg({"-ss", "1", "-i", rotated.string(), "-frames:v", "1", "-vf", "scale=270:480", ref.string()});
  // A picture turned the wrong way round would have the same size, so the pixels are compared too.
  // The tolerance leaves room for different scaling and for JPEG loss.
  EXPECT_LT(mean_abs_diff(img, decoded(ref)), 20);
}

TEST(VideoThumbnail, NotAVideo) {
  TempDir tmp;
  lumenarch::testing::write_file(tmp / "notes.mp4", "just text");
  const auto out = tmp / "n.jpg";
  EXPECT_EQ(lumenarch_video_thumbnail((tmp / "notes.mp4").c_str(), out.c_str(), 480), 1);
  // A failed extraction must not leave an output file behind.
  EXPECT_FALSE(stdfs::exists(out));
  const auto clip = fx::make_clip(tmp / "c.mp4", "320x240", 1);
  // The clip is good here, so the failure comes from the output folder, which does not exist.
  EXPECT_EQ(lumenarch_video_thumbnail(clip.c_str(), (tmp / "no-dir" / "x.jpg").c_str(), 480), 1);
}

// `extract_video_poster` starts the running program again as its worker, and `ran_as_worker`
// answers in that child. The upper-case extension must be accepted, and the output folders are not
// made by the test, so the call has to create them.
TEST(VideoPosterEndToEnd, ThisProgramAsWorker) {
  TempDir tmp;
  const auto clip = fx::make_clip(tmp / "Clip.MP4", "1280x720", 2);
  const auto out = tmp / "thumbnails" / "01" / "01ASSET.jpg";
  auto r = media::thumb::extract_video_poster(clip, out);  // the running program is the worker
  ASSERT_TRUE(r) << r.error().display();
  const auto img = decoded(out);
  EXPECT_EQ(img.width, 480u);
  EXPECT_EQ(img.height, 270u);
  std::vector<std::string> left;
  // The poster has to be the sole entry in its folder, so any temporary file used on the way must
  // be gone.
  for (const auto& e : stdfs::directory_iterator(out.parent_path())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"01ASSET.jpg"});

  lumenarch::testing::write_file(tmp / "bad.mp4", "not a video");
  auto bad = media::thumb::extract_video_poster(tmp / "bad.mp4", tmp / "thumbnails" / "bad.jpg");
  ASSERT_FALSE(bad);
  // The caller gets one general message, without the worker's exit status.
  EXPECT_EQ(bad.error().display(), "media: 视频封面提取失败");
}

}  // namespace
