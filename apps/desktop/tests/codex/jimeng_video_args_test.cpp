// The Dreamina video argument rules and the video request checks.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "codex/jimeng_video.hpp"
#include "support/images.hpp"
#include "support/test_support.hpp"

namespace lumenarch::codex::jimeng_video {
namespace {

namespace fs = std::filesystem;
namespace fx = lumenarch::testing::images;
using lumenarch::testing::TempDir;
using Args = std::vector<std::string>;

// The four values fill VideoOptions by position, so the parameter order here has to follow the
// field order of that struct.
records::VideoOptions opts(std::string kind, std::string model, std::uint32_t duration, std::string res) {
  return records::VideoOptions{std::move(kind), std::move(model), duration, std::move(res)};
}

// Leaving out the ratio gives an empty optional, which is a different input from a blank string
// such as "   "; the table below tries both and expects 16:9 for each in text2video.
GenRequest req(std::string prompt, std::vector<fs::path> refs = {}, std::optional<std::string> ratio = {}) {
  GenRequest r;
  r.prompt = std::move(prompt);
  r.images = std::move(refs);
  r.ratio = std::move(ratio);
  return r;
}

// Builds names only and creates no files. That is enough for video_args, whose cases expect full
// argument lists for paths such as /refs/v0.mp4. With stem "v", extension "mp4" and n = 4 the
// result runs from /refs/v0.mp4 to /refs/v3.mp4.
std::vector<fs::path> many(const std::string& stem, const std::string& ext, int n) {
  std::vector<fs::path> out;
  for (int i = 0; i < n; ++i) out.push_back("/refs/" + stem + std::to_string(i) + "." + ext);
  return out;
}

std::vector<fs::path> join(std::vector<fs::path> a, const std::vector<fs::path>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The eight strings that end each successful argument list, whatever the mode. Duration is passed
// as text because the expected list is compared string by string.
Args tail(const std::string& model, const std::string& duration, const std::string& res) {
  return {"--model_version", model, "--duration", duration, "--video_resolution", res, "--poll", "0"};
}

Args cat(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Errors are compared as whole strings, so any change of wording or punctuation in the messages
// must be made here too.
const std::string kModelMode = "即梦: 当前视频模式不支持此模型";
const std::string kResolution = "即梦: 当前视频模型不支持此分辨率";
const std::string kKinds = "即梦: 视频参考仅支持图片或视频文件；首版不支持音频";
const std::string kNoPrompt = "即梦: 请填写视频提示词";
const std::string kRatio = "即梦: 视频比例仅支持 1:1、3:4、16:9、4:3、9:16、21:9";
// The two limits depend on the model and not on the mode: seedance2.0 cases expect 9 and 3 and
// seedance2.5 cases 30 and 10, even when the request is a text2video with one reference too many.
std::string mismatch(int images, int videos) {
  return "即梦: 视频模式与参考素材不匹配：文生无参考，图生一图，首尾帧两图，多参考最多 " + std::to_string(images) + " 图 / " +
         std::to_string(videos) + " 视频";
}

TEST(JimengVideoArgs, EveryRuleInOrder) {
  struct Case {
    std::string name;
    GenRequest request;
    records::VideoOptions options;
    // The alternative held decides which branch the loop takes: an Args value means success with
    // exactly this list, a string means failure with exactly this text.
    std::variant<Args, std::string> want;  // the arguments, or the error
  };
  // Limits are tried at their edges: on seedance2.5 a duration of 30 passes and 31 fails. The
  // successful rows also fix the layout: mode, references, prompt, ratio, then the tail.
  // References keep the caller's order, so image, video, image, video stays interleaved. A blank
  // prompt is dropped for frames2video and multimodal2video but is an error for text2video and
  // image2video; a prompt with text keeps its outer spaces. Only text2video and multimodal2video
  // emit a ratio, and image2video does not even check the one it is given.
  const std::vector<Case> cases = {
      {"1.0fast refuses frames", req("p", {"/a.png", "/b.png"}), opts("frames2video", "seedance1.0fast", 5, "720p"),
       kModelMode},
      {"1.0fast image to video", req("p", {"/a.png"}, "21:9"), opts("image2video", "seedance1.0fast", 5, "720p"),
       cat({"image2video", "--image", "/a.png", "--prompt", "p"}, tail("seedance1.0fast", "5", "720p"))},
      {"1.5pro refuses text", req("p"), opts("text2video", "seedance1.5pro", 5, "720p"), kModelMode},
      {"unknown model", req("p"), opts("text2video", "Seedance2.5", 5, "720p"), kModelMode},
      {"model name untrimmed", req("p"), opts("text2video", "seedance2.5 ", 5, "720p"), kModelMode},
      {"2.5 duration 31", req("p"), opts("text2video", "seedance2.5", 31, "720p"), "即梦: 当前视频模型时长须为 4–30 秒"},
      {"2.5 duration 30", req("p"), opts("text2video", "seedance2.5", 30, "1080p"),
       cat({"text2video", "--prompt", "p", "--ratio", "16:9"}, tail("seedance2.5", "30", "1080p"))},
      {"2.0 duration 3", req("p"), opts("text2video", "seedance2.0", 3, "720p"), "即梦: 当前视频模型时长须为 4–15 秒"},
      {"1.0fast duration 4", req("p", {"/a.png"}), opts("image2video", "seedance1.0fast", 4, "720p"),
       "即梦: 当前视频模型时长须为 5–10 秒"},
      {"vip 4k", req("p"), opts("text2video", "seedance2.0_vip", 4, "4k"),
       cat({"text2video", "--prompt", "p", "--ratio", "16:9"}, tail("seedance2.0_vip", "4", "4k"))},
      {"2.0 1080p", req("p"), opts("text2video", "seedance2.0", 5, "1080p"), kResolution},
      {"2.0 empty resolution", req("p"), opts("text2video", "seedance2.0", 5, ""), kResolution},
      {"2.0 four videos", req("p", many("v", "mp4", 4)), opts("multimodal2video", "seedance2.0", 5, "720p"),
       mismatch(9, 3)},
      {"2.0 ten images", req("p", many("i", "png", 10)), opts("multimodal2video", "seedance2.0", 5, "720p"),
       mismatch(9, 3)},
      {"2.5 eleven videos", req("p", many("v", "mp4", 11)), opts("multimodal2video", "seedance2.5", 5, "720p"),
       mismatch(30, 10)},
      {"multi without references", req("p"), opts("multimodal2video", "seedance2.0", 5, "720p"), mismatch(9, 3)},
      {"text with a reference", req("p", {"/a.png"}), opts("text2video", "seedance2.0", 5, "720p"), mismatch(9, 3)},
      {"image with two images", req("p", {"/a.png", "/b.png"}), opts("image2video", "seedance2.0", 5, "720p"),
       mismatch(9, 3)},
      {"image with a video", req("p", {"/a.MP4"}), opts("image2video", "seedance2.0", 5, "720p"), mismatch(9, 3)},
      {"frames with one image", req("p", {"/a.png"}), opts("frames2video", "seedance2.0", 5, "720p"), mismatch(9, 3)},
      {"unknown mode", req("p"), opts("video2video", "seedance2.5", 5, "720p"), mismatch(30, 10)},
      {"gif reference", req("p", {"/a.gif"}), opts("image2video", "seedance2.0", 5, "720p"), kKinds},
      {"audio reference", req("p", {"/a.png", "/b.mp3"}), opts("multimodal2video", "seedance2.0", 5, "720p"), kKinds},
      {"reference without extension", req("p", {"/refs/clip"}), opts("image2video", "seedance2.0", 5, "720p"), kKinds},
      {"kinds by extension in any case", req("p", {"/a.PNG", "/b.MOV", "/c.jpeg", "/d.WebM"}, "9:16"),
       opts("multimodal2video", "seedance2.0", 5, "720p"),
       cat({"multimodal2video", "--image", "/a.PNG", "--video", "/b.MOV", "--image", "/c.jpeg", "--video", "/d.WebM",
            "--prompt", "p", "--ratio", "9:16"},
           tail("seedance2.0", "5", "720p"))},
      {"frames without a prompt", req("", {"/f.png", "/l.bmp"}), opts("frames2video", "seedance1.5pro", 12, "720p"),
       cat({"frames2video", "--first", "/f.png", "--last", "/l.bmp"}, tail("seedance1.5pro", "12", "720p"))},
      {"multi with a blank prompt", req("  \n", {"/a.mp4"}), opts("multimodal2video", "seedance2.0mini", 6, "720p"),
       cat({"multimodal2video", "--video", "/a.mp4", "--ratio", "16:9"}, tail("seedance2.0mini", "6", "720p"))},
      {"text with a blank prompt", req("   "), opts("text2video", "seedance2.0", 5, "720p"), kNoPrompt},
      {"image with an empty prompt", req("", {"/a.png"}), opts("image2video", "seedance2.0", 5, "720p"), kNoPrompt},
      {"prompt as given", req("  a cat  "), opts("text2video", "seedance2.0fast", 5, "720p"),
       cat({"text2video", "--prompt", "  a cat  ", "--ratio", "16:9"}, tail("seedance2.0fast", "5", "720p"))},
      {"blank ratio is the default", req("p", {}, "   "), opts("text2video", "seedance2.0fast_vip", 5, "720p"),
       cat({"text2video", "--prompt", "p", "--ratio", "16:9"}, tail("seedance2.0fast_vip", "5", "720p"))},
      {"unknown ratio", req("p", {}, "5:4"), opts("text2video", "seedance2.0", 5, "720p"), kRatio},
      {"ratio with a leading space", req("p", {}, " 16:9"), opts("text2video", "seedance2.0", 5, "720p"), kRatio},
      {"ratio of another mode ignored", req("p", {"/a.png"}, "nonsense"), opts("image2video", "seedance2.0", 5, "720p"),
       cat({"image2video", "--image", "/a.png", "--prompt", "p"}, tail("seedance2.0", "5", "720p"))},
  };
  for (const Case& c : cases) {
    auto r = video_args(c.request, c.options);
    if (const auto* args = std::get_if<Args>(&c.want)) {
      // This has to be an ASSERT, because the next line dereferences the result, which holds a
      // list only on success. The cost is that the first wrong outcome ends the whole table.
      ASSERT_TRUE(r) << c.name << ": " << r.error().display();
      EXPECT_EQ(*r, *args) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      // The error kind is checked apart from the text, so the right message under another kind
      // still fails.
      EXPECT_TRUE(r.error().is(AppError::Kind::Jimeng)) << c.name;
      EXPECT_EQ(r.error().display(), std::get<std::string>(c.want)) << c.name;
    }
  }
}

TEST(JimengVideoArgs, TheLargestMultiReferenceRequestOfSeedance25) {
  // Exactly at both limits of seedance2.5, 10 videos and 30 images. Videos come first, which the
  // fixed indexes below depend on.
  const auto refs = join(many("v", "mp4", 10), many("i", "jpg", 30));
  auto r = video_args(req("p", refs, "1:1"), opts("multimodal2video", "seedance2.5", 15, "480p"));
  ASSERT_TRUE(r) << r.error().display();
  // One mode word, two strings for each of the 40 references, four for prompt and ratio, and eight
  // for the tail make 93.
  ASSERT_EQ(r->size(), 1 + 80 + 4 + 8u);
  EXPECT_EQ((*r)[1], "--video");
  EXPECT_EQ((*r)[2], "/refs/v0.mp4");
  // Ten videos fill indexes 1 to 20, so the first image flag is at 21. The path of image n is at
  // 22 + 2n, which puts i29 at 80.
  EXPECT_EQ((*r)[21], "--image");
  EXPECT_EQ((*r)[80], "/refs/i29.jpg");
  EXPECT_EQ(Args(r->end() - 2, r->end()), (Args{"--poll", "0"}));
}

TEST(JimengVideoArgs, ReferenceKindIsTheVideoExtension) {
  // Letter case is ignored, and a dot in a directory name, as in /x.y/b.mp4, does not disturb the
  // result.
  for (const char* p : {"/a.mp4", "/a.MOV", "/a.webm", "/a.MkV", "/a.avi", "/a.m4v", "/x.y/b.mp4"})
    EXPECT_TRUE(reference_kind(p)) << p;
  // False covers pictures, audio and names without an extension alike, so it does not mean
  // "image". Only the last extension of the last path component counts, and a stray non-UTF-8 byte
  // after mp4 makes it a different extension.
  for (const char* p : {"/a.png", "/a.mp3", "/mp4", "/a.", "/a.mp4.png", "/dir.mp4/a", "/a.mp4\xff"})
    EXPECT_FALSE(reference_kind(p)) << p;
}

// ---- Video request checks ---------------------------------------------

struct Refs {
  // Must stay the first member: members are initialised in declaration order, and each path below
  // is built from it.
  TempDir dir;
  // The names give width by height. 300/750 is exactly 0.4, the lowest ratio accepted; 299 misses
  // the minimum width; 300/751 is about 0.3995, wide enough but just under the ratio.
  fs::path wide_ok = dir / "300x750.png", narrow = dir / "299x750.png", tall = dir / "300x751.png";
  // Each 8 s clip is fine alone, but two make 16 s, over the 15 s total of seedance2.0 and within
  // what seedance2.5 accepts.
  fs::path short_clip = dir / "short.mp4", long_a = dir / "long_a.mp4", long_b = dir / "long_b.mp4";
  // Both hold the same bytes as long_a, so a different verdict for them can come only from the
  // extension.
  fs::path upper_mov = dir / "clip.MOV", webm = dir / "clip.webm";
  fs::path at_limit = dir / "at_limit.mp4", over_limit = dir / "over_limit.mp4";

  Refs() {
    fx::write_png(fx::flat(300, 750, 10, 20, 30), wide_ok);
    fx::write_png(fx::flat(299, 750, 10, 20, 30), narrow);
    fx::write_png(fx::flat(300, 751, 10, 20, 30), tall);
    clip(short_clip, 1.5);
    clip(long_a, 8);
    fs::copy_file(long_a, long_b);
    fs::copy_file(long_a, upper_mov);
    fs::copy_file(long_a, webm);
    // Header first, then holes up to the size: the probe reads the header alone.
    clip(at_limit, 3);
    // Copied while the clip is still small; after the resize the copy would have to go through 200
    // MiB.
    fs::copy_file(at_limit, over_limit);
    // 200 × 1024 × 1024 = 209,715,200 bytes, the largest size accepted; the other file is one byte
    // larger. Their 3 s length stays inside the duration limits, so size alone decides.
    fs::resize_file(at_limit, 209'715'200);
    fs::resize_file(over_limit, 209'715'201);
  }
  static void clip(const fs::path& out, double seconds) {
    // The picture comes from ffmpeg's own test source, so no input file is needed. The faststart
    // flag moves the MP4 index ahead of the media data, which is what lets the constructor extend
    // a clip at its end and still have it probed.
    fx::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=" + std::to_string(seconds), "-c:v",
                "libx264", "-pix_fmt", "yuv420p", "-movflags", "+faststart", out.string()});
  }
};

// The files are made on the first call and then shared until the program exits, so the encoding
// cost is paid once. Tests must not change them.
const Refs& refs() {
  static const Refs r;
  return r;
}

TEST(VideoRequestChecks, CloudAndDreaminaLimits) {
  const Refs& f = refs();
  const auto multi20 = opts("multimodal2video", "seedance2.0", 5, "720p");
  const auto multi25 = opts("multimodal2video", "seedance2.5", 5, "720p");
  const std::string kPicture = "cloud: 方舟视频参考图宽高至少 300 像素，宽高比须在 0.4–2.5 之间";
  struct Case {
    std::string name;
    GenRequest request;
    records::VideoOptions options;
    std::string validate;  // "" = passes
    // Kept beside the full check's result to show which rules belong to each function: picture
    // size, container, file size and the blank prompt are refused by validate_video_request alone.
    std::string duration;  // check_reference_video_duration alone
  };
  // Some rows fix the order of checks. With 4k and a missing file, validate_video_request reports
  // the resolution, while the duration check, for which 4k is valid on seedance2.0_vip, gets as
  // far as the file. A 1080p request on seedance2.0 passes the full check but fails the duration
  // check on its resolution. Where a bad file follows a good picture, the row proves that checking
  // goes on past the first reference.
  const std::vector<Case> cases = {
      {"4k before any file", req("p", {"/no/such.mp4"}), opts("multimodal2video", "seedance2.0_vip", 5, "4k"),
       "cloud: 方舟视频仅支持 480p / 720p / 1080p", "即梦: 视频参考文件不存在：/no/such.mp4"},
      {"checked at 720p", req("p", {f.wide_ok}), opts("multimodal2video", "seedance2.0", 5, "1080p"), "", kResolution},
      {"two 8 s videos on 2.5", req("p", {f.long_a, f.long_b}), multi25, "", ""},
      {"two 8 s videos on 2.0", req("p", {f.long_a, f.long_b}), multi20, "即梦: 参考视频总时长不得超过 15 秒",
       "即梦: 参考视频总时长不得超过 15 秒"},
      {"1.5 s video", req("p", {f.short_clip}), multi20, "即梦: 每条参考视频须为 2–15 秒", "即梦: 每条参考视频须为 2–15 秒"},
      {"1.5 s video on 2.5", req("p", {f.short_clip}), multi25, "即梦: 每条参考视频须为 2–30 秒",
       "即梦: 每条参考视频须为 2–30 秒"},
      {"argument rules first", req("p", {f.long_a}), opts("text2video", "seedance2.0", 5, "720p"), mismatch(9, 3),
       mismatch(9, 3)},
      {"missing reference", req("p", {f.wide_ok, f.dir / "gone.png"}), multi20,
       "即梦: 视频参考文件不存在：" + (f.dir / "gone.png").string(),
       "即梦: 视频参考文件不存在：" + (f.dir / "gone.png").string()},
      {"picture of ratio 0.4", req("p", {f.wide_ok}), multi20, "", ""},
      {"picture 299 wide", req("p", {f.wide_ok, f.narrow}), multi20, kPicture, ""},
      {"picture of ratio below 0.4", req("p", {f.tall}), multi20, kPicture, ""},
      {"blank prompt", req(" \t", {f.wide_ok}), multi20, "cloud: 请填写视频提示词", ""},
      {"MOV in capitals", req("p", {f.upper_mov}), multi20, "", ""},
      {"webm", req("p", {f.webm}), multi20, "cloud: 方舟视频参考仅支持 MP4 / MOV", ""},
      {"exactly 200 MiB", req("p", {f.at_limit}), multi20, "", ""},
      {"one byte more", req("p", {f.wide_ok, f.over_limit}), multi20, "cloud: 每条参考视频不能超过 200 MiB", ""},
  };
  for (const Case& c : cases) {
    const Status v = validate_video_request(c.request, c.options);
    // Success is turned into an empty string, so one comparison covers both outcomes and a failure
    // prints the actual message. EXPECT lets the remaining rows run.
    EXPECT_EQ(v ? std::string() : v.error().display(), c.validate) << c.name;
    const Status d = check_reference_video_duration(c.request, c.options);
    EXPECT_EQ(d ? std::string() : d.error().display(), c.duration) << c.name;
  }
}

}  // namespace
}  // namespace lumenarch::codex::jimeng_video
