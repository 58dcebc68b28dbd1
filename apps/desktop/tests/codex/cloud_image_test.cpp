// Reference images converted for the cloud: checks, scaling, flattening,
// formats in and JPEG out, read back.
#include "codex/cloud_image.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "cloud/run_task.hpp"
#include "media/codec.hpp"
#include "shell/runtime.hpp"
#include "support/images.hpp"
#include "support/test_support.hpp"

namespace lumenarch::codex::cloud_image {
namespace {

namespace fx = lumenarch::testing::images;
using lumenarch::testing::TempDir;
using lumenarch::testing::write_file;

// The size comes from decoding the JPEG again, not from what the converter claims. ASSERT macros
// need a void function, so a failed decode is recorded with EXPECT and gives 0 x 0, which then
// also fails the caller's comparison.
media::Dimensions jpeg_size(const std::string& bytes) {
  auto img = media::decode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  EXPECT_TRUE(img);
  return img ? media::Dimensions{img->width, img->height} : media::Dimensions{};
}

TEST(CloudImage, SidesRatioAndScaling) {
  TempDir dir;
  struct Case {
    std::uint32_t w, h;
    // Turns the minimum side and ratio rules on or off. Scaling happens either way: 3200 x 1000
    // has a ratio of 3.2 and still comes out as 1600 x 500 with the check off.
    bool check;
    std::optional<media::Dimensions> out;  // none: refused
    const char* refusal;
  };
  // The limits are tested on both sides: 14 is refused and 15 passes, 300 x 900 is exactly 1:3 and
  // 300 x 901 is just past it. For 14 x 2000 unchecked, a height of 1600 leaves a width of 11.2,
  // taken as 11; the factor is then 11/14, and 2000 becomes 1571.
  const Case cases[] = {
      {14, 2000, true, std::nullopt, "参考图 {} 尺寸过小，宽高都必须大于 14 像素"},
      {2000, 14, true, std::nullopt, "参考图 {} 尺寸过小，宽高都必须大于 14 像素"},
      {14, 2000, false, media::Dimensions{11, 1571}, ""},
      {300, 900, true, media::Dimensions{300, 900}, ""},
      {300, 901, true, std::nullopt, "参考图 {} 宽高比超出方舟支持范围（1:3–3:1）"},
      {300, 901, false, media::Dimensions{300, 901}, ""},
      {15, 15, true, media::Dimensions{15, 15}, ""},
      {1600, 1200, true, media::Dimensions{1600, 1200}, ""},
      {3200, 1000, false, media::Dimensions{1600, 500}, ""},
      {1000, 3000, true, media::Dimensions{533, 1599}, ""},  // box 533 x 1600, factor 0.533
  };
  for (const auto& c : cases) {
    const auto path = dir / fmt::format("{}x{}.png", c.w, c.h);
    // Sizes that appear with the check both on and off share one file, since the name holds only
    // the dimensions.
    if (!std::filesystem::exists(path)) write_file(path, fx::png(fx::pattern(c.w, c.h, media::PixelLayout::Rgb)));
    auto r = load_reference_images(path, c.check);
    const std::string label = fmt::format("{}x{} check={}", c.w, c.h, c.check);
    if (!c.out) {
      ASSERT_FALSE(r) << label;
      EXPECT_TRUE(r.error().is(AppError::Kind::Cloud));
      // The refusal is a table value and not a compile-time constant, so fmt needs it wrapped in
      // runtime; the path fills its placeholder.
      EXPECT_EQ(r.error().display(), "cloud: " + fmt::format(fmt::runtime(c.refusal), path.string())) << label;
      continue;
    }
    ASSERT_TRUE(r) << label << ": " << r.error().display();
    // A JPEG stream starts with these two bytes, so a picture passed through in its PNG form would
    // fail here even at the right size.
    EXPECT_EQ(std::string_view(*r).substr(0, 2), "\xFF\xD8") << label;
    EXPECT_EQ(jpeg_size(*r), *c.out) << label;
  }
}

TEST(CloudImage, TransparencyGoesOntoWhiteAndFormatsComeOutAsJpeg) {
  TempDir dir;
  // The hidden colour is red on purpose. If alpha were merely dropped, the left half would read
  // 255, 0, 0 and miss the white check in green and blue.
  media::Image img(32, 16, media::PixelLayout::Rgba);
  for (std::uint32_t y = 0; y < 16; ++y)
    for (std::uint32_t x = 0; x < 32; ++x) {
      std::uint8_t* p = img.row(y) + x * 4;
      const bool clear = x < 16;  // left half: transparent red; right half: opaque blue
      p[0] = clear ? 255 : 0;
      p[1] = 0;
      p[2] = clear ? 0 : 255;
      p[3] = clear ? 0 : 255;
    }
  write_file(dir / "alpha.png", fx::png(img));
  write_file(dir / "alpha.webp", fx::webp(img));
  for (const char* name : {"alpha.png", "alpha.webp"}) {
    auto r = load_reference_images(dir / name, true);
    ASSERT_TRUE(r) << name << ": " << r.error().display();
    auto back = media::decode(std::span(reinterpret_cast<const std::uint8_t*>(r->data()), r->size()));
    ASSERT_TRUE(back) << name;
    EXPECT_EQ(back->width, 32u);
    EXPECT_EQ(back->height, 16u);
    // Bringing the picture to three bytes per pixel makes the offsets below hold whatever layout
    // the decoder returned.
    const media::Image rgb = media::to_rgb8(*back);
    // Columns 4 and 28 lie well inside their halves, away from the edge at 16 where JPEG blurs the
    // colours. The loss is also why the checks use bounds and not exact values.
    const std::uint8_t* white = rgb.row(8) + 4 * 3;
    const std::uint8_t* blue = rgb.row(8) + 28 * 3;
    for (int c = 0; c < 3; ++c) EXPECT_GE(white[c], 245) << name << " channel " << c;
    EXPECT_LE(blue[0], 12) << name;
    EXPECT_LE(blue[1], 12) << name;
    EXPECT_GE(blue[2], 240) << name;
  }
}

TEST(CloudImage, UnreadableFilesAndOversizedPicturesFailWithTheirTexts) {
  TempDir dir;
  write_file(dir / "note.png", "this is not a picture");
  // A BMP whose header claims 40000 x 40000 pixels: refused from the header,
  // before anything of that size is allocated.
  std::string bomb = fx::bmp(fx::flat(4, 4, 1, 2, 3));
  // Width starts at byte 18 and height at byte 22, four bytes each with the lowest first. All
  // eight are cleared, then 40000 goes in as 64 and 156, because 156 * 256 + 64 = 40000.
  for (int i = 0; i < 4; ++i) bomb[18 + i] = bomb[22 + i] = 0;
  bomb[18] = bomb[22] = static_cast<char>(40000 & 255);
  bomb[19] = bomb[23] = static_cast<char>(40000 >> 8);
  write_file(dir / "bomb.bmp", bomb);
  const auto missing = dir / "missing.png";

  auto not_image = load_reference_images(dir / "note.png", true);
  ASSERT_FALSE(not_image);
  EXPECT_TRUE(not_image.error().display().starts_with(
      fmt::format("cloud: 解析图片 {} 失败: ", (dir / "note.png").string())))
      << not_image.error().display();
  auto gone = load_reference_images(missing, false);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().display(),
            fmt::format("cloud: 读取图片 {} 失败: No such file or directory (os error 2)", missing.string()));
  // The check is off here, so the memory limit has to hold without the size and ratio rules.
  auto big = load_reference_images(dir / "bomb.bmp", false);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().display().starts_with(fmt::format("cloud: 解析图片 {} 失败: ", (dir / "bomb.bmp").string())));
  EXPECT_NE(big.error().display().find("Memory limit exceeded"), std::string::npos) << big.error().display();
}

TEST(CloudImage, EncodedOnThePoolAsAnInlineJpegRecord) {
  TempDir dir;
  write_file(dir / "a.png", fx::png(fx::pattern(40, 30, media::PixelLayout::Rgb)));
  shell::Runtime rt(1, 1);
  auto r = cloud::testing::run(rt, encode_reference_image(rt, dir / "a.png", true));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->mime, "image/jpeg");
  auto bytes = base::base64::decode(r->base64);
  ASSERT_TRUE(bytes);
  // The record must carry the same bytes as the direct call, which relies on equal input encoding
  // to equal output.
  EXPECT_EQ(*bytes, *load_reference_images(dir / "a.png", true));
  auto bad = cloud::testing::run(rt, encode_reference_image(rt, dir / "none.png", true));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().display().starts_with("cloud: 读取图片 "));
}

}  // namespace
}  // namespace lumenarch::codex::cloud_image
