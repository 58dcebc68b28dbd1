/*
 * Checks how the size and duration of pictures and videos are obtained, and how an ffprobe program
 * is found when one is needed. Pictures and complete MP4 headers are read without it; other videos
 * go through a lookup that tests each candidate with "-version" and stores the accepted path in a
 * cache owned by the caller. The tests point a LookupEnv at temporary folders and fill them with
 * scripts that print chosen banners and results. Independent lookups need a fresh cache, because a
 * filled one ends the search at once.
 */
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "media/probe.hpp"
#include "media/tools.hpp"
#include "support/images.hpp"
#include "support/test_support.hpp"

namespace lumenarch::media {
namespace {

namespace fx = lumenarch::testing::images;
namespace stdfs = std::filesystem;
using testing::TempDir;

// A lookup that sees only the folders a test gives it.
tools::LookupEnv isolated(const TempDir& tmp, std::vector<stdfs::path> path_dirs = {}) {
  tools::LookupEnv env;
  env.program_dir = tmp / "prog";
  std::string path;
  for (const auto& d : path_dirs) {
    // The separator goes only between entries, since an empty PATH entry would traditionally mean
    // the current folder.
    if (!path.empty()) path += ':';
    path += d.string();
  }
  env.path_var = path;
  env.home = (tmp / "home").string();
  return env;
}

// A fake ffprobe that logs each call into `log` and answers "-version" with
// `banner`; a probe call prints `output`.
std::string fake_ffprobe(const stdfs::path& dir, const std::string& banner, const std::string& output = "",
                         int version_status = 0) {
  stdfs::create_directories(dir);
  const auto log = dir / "calls.log";
  // Only the first argument is logged, one line per call. `output` is used as the printf format,
  // so a backslash-n in it becomes a line break and a percent sign would be taken as a directive;
  // `banner` goes through %s and is printed as it is.
  return testing::executable_script(dir / "ffprobe",
                                    "echo \"$1\" >> '" + log.string() + "'\n"
                                    "if [ \"$1\" = -version ]; then printf '%s\\n' '" + banner + "'; exit " +
                                        std::to_string(version_status) + "; fi\n"
                                    "printf '" + output + "'\n");
}

// Whole lines are compared, so counting "-v" does not pick up "-version". A missing log counts as
// 0.
int calls(const stdfs::path& dir, const std::string& arg) {
  std::ifstream in(dir / "calls.log");
  std::string line;
  int n = 0;
  while (std::getline(in, line)) n += line == arg;
  return n;
}

TEST(VideoExt, Table) {
  for (const char* e : {"mp4", "MOV", "webm", "Mkv", "avi", "m4v"}) EXPECT_TRUE(is_video_ext(e)) << e;
  // The trailing space in the last entry shows that the text is not trimmed.
  for (const char* e : {"", "png", "mp3", "gz", "mp4 "}) EXPECT_FALSE(is_video_ext(e)) << e;
  EXPECT_EQ(probe::extension_of("/x/Clip.MP4"), "mp4");
  EXPECT_EQ(probe::extension_of("/x/archive.tar.gz"), "gz");
  EXPECT_EQ(probe::extension_of("/x/noext"), "");
  EXPECT_EQ(probe::extension_of("/x/.hidden"), "");
  // Lowercasing touches ASCII letters only: PNG becomes png, while Ä stays as it is.
  EXPECT_EQ(probe::extension_of("/x/PHOTO.ÄPNG"), "äpng");
}

TEST(Probe, Pictures) {
  TempDir tmp;
  const std::string png = fx::png(fx::pattern(37, 23, PixelLayout::Rgb));
  testing::write_file(tmp / "Photo.PNG", png);
  testing::write_file(tmp / "noext", png);
  testing::write_file(tmp / "archive.tar.gz", "not a picture");
  tools::FfprobeCache cache;
  const auto env = isolated(tmp);

  auto a = probe::probe_media(tmp / "Photo.PNG", env, cache);
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_EQ(a->ext, "png");
  EXPECT_EQ(a->size, png.size());
  EXPECT_EQ(a->width, 37u);
  EXPECT_EQ(a->height, 23u);
  EXPECT_EQ(a->duration, 0.0);

  // The same bytes without an extension still give the dimensions, so the content decides and not
  // the name.
  auto b = probe::probe_media(tmp / "noext", env, cache);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->ext, "");
  EXPECT_EQ(b->width, 37u);

  // A file that is no picture is still a success, with zero dimensions; only the missing file
  // below is an error.
  auto c = probe::probe_media(tmp / "archive.tar.gz", env, cache);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ext, "gz");
  EXPECT_EQ(c->width, 0u);
  EXPECT_EQ(c->height, 0u);

  auto d = probe::probe_media(tmp / "missing.png", env, cache);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().display(), "io: No such file or directory (os error 2)");
}

TEST(Probe, Mp4HeaderWithTwoVideoTracksNeedsNoFfprobe) {
  TempDir tmp;
  const auto clip = tmp / "Clip.MP4";
  // Both inputs are mapped explicitly because ffmpeg would otherwise keep just one video stream.
  // The 1920x1080 track is the one expected in the result.
  fx::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=1280x720:rate=10:duration=1", "-f", "lavfi", "-i",
              "testsrc=size=1920x1080:rate=10:duration=1", "-map", "0", "-map", "1", "-c:v", "libx264", "-pix_fmt",
              "yuv420p", clip.string()});
  tools::FfprobeCache cache;
  auto p = probe::probe_media(clip, isolated(tmp), cache);  // no ffprobe anywhere
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(p->ext, "mp4");
  EXPECT_EQ(p->width, 1920u);
  EXPECT_EQ(p->height, 1080u);
  EXPECT_NEAR(p->duration, 1.0, 0.05);
  // An empty cache shows that no ffprobe was resolved along the way.
  EXPECT_FALSE(cache.get());
}

TEST(Probe, Mp4WithoutDurationFallsBackToFfprobe) {
  TempDir tmp;
  const auto clip = fx::make_clip(tmp / "clip.mp4", "640x360", 1);
  std::string bytes = testing::read_file(clip);
  // find() lands on the box type, so the body starts 4 bytes later. Version and flags, two times
  // and the timescale take 16 bytes there, which puts the duration at mvhd + 20 to mvhd + 23.
  // Overwriting it in place keeps every box size and offset valid.
  const auto mvhd = bytes.find("mvhd");
  ASSERT_NE(mvhd, std::string::npos);
  ASSERT_EQ(bytes[mvhd + 4], 0);  // version 0: 32-bit duration at body + 16
  for (int i = 0; i < 4; ++i) bytes[mvhd + 4 + 16 + i] = 0;
  testing::write_file(clip, bytes);

  {  // ffprobe that cannot tell the duration either
    tools::FfprobeCache cache;
    fake_ffprobe(tmp / "na", "ffprobe version 6.0", "640,360\\nN/A\\n");
    auto p = probe::probe_media(clip, isolated(tmp, {tmp / "na"}), cache);
    // Dimensions alone are not enough: without a duration the whole probe fails.
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().display(), "media: 视频没有有效尺寸或时长");
  }
  {  // one that can
    tools::FfprobeCache cache;
    fake_ffprobe(tmp / "ok", "ffprobe version 6.0", "640,360\\n2.25\\n");
    auto p = probe::probe_media(clip, isolated(tmp, {tmp / "ok"}), cache);
    ASSERT_TRUE(p) << p.error().display();
    EXPECT_EQ(p->width, 640u);
    EXPECT_EQ(p->height, 360u);
    EXPECT_EQ(p->duration, 2.25);
    EXPECT_EQ(calls(tmp / "ok", "-v"), 1);  // one probe run
  }
}

TEST(Probe, WebmThroughFfprobe) {
  TempDir tmp;
  const auto clip = fx::make_clip(tmp / "c.webm", "320x240", 1, "libvpx");
  {
    tools::FfprobeCache cache;
    // These numbers differ from the clip's real 320x240 and one second, so they can only have come
    // from the script.
    fake_ffprobe(tmp / "fake", "ffprobe version 6.0", "1920,1080\\n12.5\\n");
    auto p = probe::probe_media(clip, isolated(tmp, {tmp / "fake"}), cache);
    ASSERT_TRUE(p) << p.error().display();
    EXPECT_EQ(p->ext, "webm");
    EXPECT_EQ(p->width, 1920u);
    EXPECT_EQ(p->height, 1080u);
    EXPECT_EQ(p->duration, 12.5);
    EXPECT_EQ(p->size, stdfs::file_size(clip));
  }
  {
    tools::FfprobeCache cache;
    auto env = isolated(tmp);
    // This block needs a real ffprobe installed at this path.
    env.ffprobe_override = "/usr/bin/ffprobe";
    auto p = probe::probe_media(clip, env, cache);
    ASSERT_TRUE(p) << p.error().display();
    EXPECT_EQ(p->width, 320u);
    EXPECT_EQ(p->height, 240u);
    EXPECT_NEAR(p->duration, 1.0, 0.05);
  }
  {  // nothing found
    tools::FfprobeCache cache;
    auto p = probe::probe_media(clip, isolated(tmp), cache);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().display(),
              "media: 应用未找到 ffprobe；已检查应用工具目录、PATH 和常见安装位置。这不代表本机未安装。"
              "请确认已有安装中的 ffprobe 路径（可通过 LUMENARCH_FFPROBE_BINARY 指定）");
  }
}

TEST(Probe, FfprobeFailureQuotesTheStartOfItsErrors) {
  TempDir tmp;
  testing::write_file(tmp / "v.mkv", "x");
  stdfs::create_directories(tmp / "bad");
  std::string err;
  // Each é takes two bytes in UTF-8. The message keeps 300 characters, which is 600 bytes; a cut
  // at 300 bytes would leave only 150 of them.
  for (int i = 0; i < 400; ++i) err += "é";
  testing::write_file(tmp / "bad" / "err.txt", err);
  // The version check has to succeed, or the lookup would refuse the script before the probe run
  // could fail.
  testing::executable_script(tmp / "bad" / "ffprobe",
                             "if [ \"$1\" = -version ]; then echo 'ffprobe version 6'; exit 0; fi\n"
                             "cat '" + (tmp / "bad" / "err.txt").string() + "' >&2; exit 1\n");
  tools::FfprobeCache cache;
  auto p = probe::probe_media(tmp / "v.mkv", isolated(tmp, {tmp / "bad"}), cache);
  ASSERT_FALSE(p);
  std::string expected = "media: ffprobe 无法读取视频：";
  for (int i = 0; i < 300; ++i) expected += "é";
  EXPECT_EQ(p.error().display(), expected);
}

TEST(FfprobeCsv, Lines) {
  auto v = probe::parse_ffprobe_csv("1920,1080\r\n12.5\n");
  EXPECT_EQ(v.width, 1920u);
  EXPECT_EQ(v.height, 1080u);
  EXPECT_EQ(v.duration, 12.5);
  // Lines that do not fit are skipped: N/A is no number, 1,2,3 has too many fields and -1,5 is
  // negative. A leading plus is accepted, and the lone 7 is the duration.
  v = probe::parse_ffprobe_csv("N/A\n+640,+360\n1,2,3\n-1,5\n7\n");
  EXPECT_EQ(v.width, 640u);
  EXPECT_EQ(v.height, 360u);
  EXPECT_EQ(v.duration, 7.0);
  // Spaces around a number are not trimmed, and 4294967296 is 2^32, one more than 32 bits can
  // hold, so none of these lines yields a value.
  v = probe::parse_ffprobe_csv("640, 360\n 3.5\n4294967296,1\n");
  EXPECT_FALSE(v.width);
  EXPECT_FALSE(v.duration);
}

TEST(FfprobeLookup, FoundCachedAndVerifiedOnce) {
  TempDir tmp;
  const auto dir = tmp / "bin";
  fake_ffprobe(dir, "ffprobe version 6.0-fake");
  tools::FfprobeCache cache;
  const auto env = isolated(tmp, {dir});
  auto first = tools::resolve_ffprobe(env, cache);
  ASSERT_TRUE(first) << first.error().display();
  // The lookup returns a canonical path, so the expected one is resolved too in case the temporary
  // folder lies behind a link.
  EXPECT_EQ(*first, stdfs::canonical(dir / "ffprobe"));
  EXPECT_EQ(cache.get(), *first);
  // Once cached, nothing is looked up or verified again.
  auto second = tools::resolve_ffprobe(isolated(tmp), cache);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(calls(dir, "-version"), 1);
}

TEST(FfprobeLookup, FailedLookupsAreNotCached) {
  TempDir tmp;
  tools::FfprobeCache cache;
  // The folder does not exist yet. The same environment succeeds once the script is in place,
  // which it could not if the failure had been remembered.
  const auto env = isolated(tmp, {tmp / "later"});
  ASSERT_FALSE(tools::resolve_ffprobe(env, cache));
  EXPECT_FALSE(cache.get());
  fake_ffprobe(tmp / "later", "ffprobe version 6.0");
  EXPECT_TRUE(tools::resolve_ffprobe(env, cache));
}

TEST(FfprobeLookup, Refusals) {
  TempDir tmp;
  fake_ffprobe(tmp / "banner", "ffmpeg version 5.1 Copyright");
  // The banner is acceptable here, so the exit status 3 alone causes the refusal.
  fake_ffprobe(tmp / "exit", "ffprobe version 6", "", 3);
  fake_ffprobe(tmp / "good", "ffprobe version 6");
  // Messages about a candidate that exists name its canonical path, while a missing override is
  // quoted as it was given.
  const auto banner = stdfs::canonical(tmp / "banner" / "ffprobe").string();
  const auto exit3 = stdfs::canonical(tmp / "exit" / "ffprobe").string();
  struct Case { const char* name; tools::LookupEnv env; std::string error; };
  // Combines an override with PATH folders that hold a working ffprobe, to show that a failing
  // override ends the search.
  auto with_override = [&](stdfs::path p, std::vector<stdfs::path> dirs) {
    auto e = isolated(tmp, dirs);
    e.ffprobe_override = p;
    return e;
  };
  const Case cases[] = {
      {"other tool's banner", isolated(tmp, {tmp / "banner"}), "media: ffprobe 返回了无法识别的版本信息：" + banner},
      {"failing -version", isolated(tmp, {tmp / "exit"}),
       "media: ffprobe 已定位但运行失败：" + exit3 + "（退出状态 exit status: 3）"},
      {"first error is kept", isolated(tmp, {tmp / "banner", tmp / "exit"}),
       "media: ffprobe 返回了无法识别的版本信息：" + banner},
      {"missing override beats PATH", with_override(tmp / "nope" / "ffprobe", {tmp / "good"}),
       "media: LUMENARCH_FFPROBE_BINARY 指定的 ffprobe 路径不存在：" + (tmp / "nope" / "ffprobe").string()},
      {"bad override is not searched past", with_override(tmp / "banner" / "ffprobe", {tmp / "good"}),
       "media: ffprobe 返回了无法识别的版本信息：" + banner},
  };
  for (const auto& c : cases) {
    tools::FfprobeCache cache;
    auto r = tools::resolve_ffprobe(c.env, cache);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display(), c.error) << c.name;
    EXPECT_FALSE(cache.get());
  }
  // A failing candidate does not stop the search.
  tools::FfprobeCache cache;
  // The first folder is refused for its banner and the second is accepted, unlike with an
  // override, where the refusal is final.
  auto r = tools::resolve_ffprobe(isolated(tmp, {tmp / "banner", tmp / "good"}), cache);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, stdfs::canonical(tmp / "good" / "ffprobe"));
}

TEST(FfprobeLookup, SearchFolders) {
  TempDir tmp;
  // All four folders are filled at once, so each block shows which one wins over those still
  // present.
  fake_ffprobe(tmp / "prog" / "binaries", "ffprobe version 6");
  fake_ffprobe(tmp / "ffmpeg-home", "ffprobe version 6");
  fake_ffprobe(tmp / "home" / ".local" / "bin", "ffprobe version 6");
  fake_ffprobe(tmp / "rel", "ffprobe version 6");
  {
    tools::FfprobeCache cache;
    auto r = tools::resolve_ffprobe(isolated(tmp), cache);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, stdfs::canonical(tmp / "prog" / "binaries" / "ffprobe"));
  }
  // With this folder gone, the later blocks can reach the other locations.
  stdfs::remove_all(tmp / "prog");
  {
    tools::FfprobeCache cache;
    auto env = isolated(tmp);
    // Only ffprobe was created in that folder. The override serves to name the folder to search,
    // which comes before .local/bin.
    env.ffmpeg_override = tmp / "ffmpeg-home" / "ffmpeg";
    auto r = tools::resolve_ffprobe(env, cache);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, stdfs::canonical(tmp / "ffmpeg-home" / "ffprobe"));
  }
  {
    // A relative PATH entry is skipped even when it names a folder with one.
    const auto cwd = stdfs::current_path();
    // From here "rel" would resolve to a folder with an ffprobe, so finding the one under home
    // proves that the entry was skipped.
    stdfs::current_path(tmp.path());
    tools::FfprobeCache cache;
    auto env = isolated(tmp);
    env.path_var = "rel";
    auto r = tools::resolve_ffprobe(env, cache);
    // Restored before the assertion, because a failing ASSERT leaves the test at once and the
    // process would stay in the temporary folder.
    stdfs::current_path(cwd);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, stdfs::canonical(tmp / "home" / ".local" / "bin" / "ffprobe"));
  }
}

TEST(FfprobeLookup, OverrideVariables) {
  ::setenv("LUMENARCH_FFPROBE_BINARY", "", 1);
  // A variable that is set but empty counts as not set.
  EXPECT_FALSE(tools::tool_env_override(tools::Tool::Ffprobe));
  ::setenv("LUMENARCH_FFPROBE_BINARY", "/x/ffprobe", 1);
  ::setenv("LUMENARCH_FFMPEG_BINARY", "/y/ffmpeg", 1);
  EXPECT_EQ(tools::tool_env_override(tools::Tool::Ffprobe), stdfs::path("/x/ffprobe"));
  EXPECT_EQ(tools::tool_env_override(tools::Tool::Ffmpeg), stdfs::path("/y/ffmpeg"));
  ::unsetenv("LUMENARCH_FFPROBE_BINARY");
  ::unsetenv("LUMENARCH_FFMPEG_BINARY");
  EXPECT_FALSE(tools::tool_env_override(tools::Tool::Ffprobe));

  std::vector<stdfs::path> dirs;
  tools::push_search_dir(dirs, "/a/b/");
  tools::push_search_dir(dirs, "/a//b");
  tools::push_search_dir(dirs, "relative");
  tools::push_search_dir(dirs, "/c");
  // "/a/b/" and "/a//b" name the same folder, so only the first spelling is kept; the relative
  // path is dropped.
  EXPECT_EQ(dirs, (std::vector<stdfs::path>{"/a/b/", "/c"}));
}

}  // namespace
}  // namespace lumenarch::media
