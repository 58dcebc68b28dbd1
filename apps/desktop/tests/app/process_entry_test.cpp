// The built program's selectors, run as a child process.
#include <gtest/gtest.h>

#include "base/process.hpp"
#include "media/media_fixtures.hpp"
#include "support/test_support.hpp"

namespace {

namespace proc = lumenarch::base::process;
using lumenarch::testing::TempDir;

proc::Output run_desktop(std::vector<std::string> args) {
  auto out = proc::run(proc::Command(LUMENARCH_DESKTOP_BIN, std::move(args)), std::chrono::seconds(60));
  if (!out) throw std::runtime_error(out.error().display());
  return std::move(*out);
}

TEST(ProcessEntry, VideoThumbnailWorkerSelector) {
  TempDir tmp;
  const auto clip = lumenarch::testing::media_fx::make_clip(tmp / "c.mp4", "640x360", 2);
  const std::string out = (tmp / "poster.jpg").string();

  struct Case { std::vector<std::string> args; int status; };
  const Case cases[] = {
      {{"--video-thumbnail-worker", clip.string(), out}, 2},
      {{"--video-thumbnail-worker", clip.string(), out, "0"}, 2},
      {{"--video-thumbnail-worker", clip.string(), out, "1025"}, 2},
      {{"--video-thumbnail-worker", clip.string(), out, "480", "x"}, 2},
      {{"--video-thumbnail-worker", (tmp / "missing.mp4").string(), out, "480"}, 1},
      {{"--video-thumbnail-worker", clip.string(), out, "+480"}, 0},
  };
  for (const auto& c : cases) {
    auto r = run_desktop(c.args);
    EXPECT_EQ(r.status.code, c.status) << c.args.back();
    EXPECT_EQ(r.stdout_data, "");
    EXPECT_EQ(r.stderr_data, "");
  }
  EXPECT_TRUE(std::filesystem::exists(out));
}

}  // namespace
