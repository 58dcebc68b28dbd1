#include <gtest/gtest.h>

#include "media/codec.hpp"
#include "media/thumb.hpp"
#include "support/images.hpp"
#include "support/test_support.hpp"

namespace lumenarch::media {
namespace {

namespace fx = lumenarch::testing::images;
using testing::TempDir;

TEST(ThumbnailSize, Table) {
  struct Case { std::uint32_t w, h, tw, th; };
  const Case cases[] = {
      {4000, 3000, 480, 360}, {3000, 4000, 360, 480}, {481, 1, 480, 1},   {300, 200, 300, 200},
      {480, 480, 480, 480},   {480, 10, 480, 10},     {1, 10000, 1, 480}, {1000, 333, 480, 160},
      {6000, 4, 480, 1},      {1921, 1081, 480, 270},
  };
  for (const auto& c : cases) {
    const Size s = thumb::thumbnail_size(c.w, c.h);
    EXPECT_EQ(s.width, c.tw) << c.w << "x" << c.h;
    EXPECT_EQ(s.height, c.th) << c.w << "x" << c.h;
  }
}

TEST(Resize, FitInBoxRoundsEachSide) {
  // 1000 x 333 into 480 x 160: ratio min(0.48, 0.4805) = 0.48 -> 480 x 160.
  EXPECT_EQ(fit_in_box(1000, 333, 480, 160).height, 160u);
  // 481 x 1 into 480 x 1 keeps a one-pixel side.
  EXPECT_EQ(fit_in_box(481, 1, 480, 1).height, 1u);
}

TEST(Resize, LanczosKeepsFlatColourAndOrder) {
  const Image flat = fx::flat(997, 311, 77, 140, 201);
  const Image small = resize_lanczos3(flat, 480, 150);
  ASSERT_EQ(small.width, 480u);
  ASSERT_EQ(small.height, 150u);
  for (std::size_t i = 0; i < small.pixels.size(); i += 3) {
    ASSERT_EQ(small.pixels[i], 77);
    ASSERT_EQ(small.pixels[i + 1], 140);
    ASSERT_EQ(small.pixels[i + 2], 201);
  }
  // A horizontal ramp stays a non-decreasing ramp, upwards and downwards.
  Image ramp(256, 4, PixelLayout::Gray);
  for (std::uint32_t y = 0; y < 4; ++y)
    for (std::uint32_t x = 0; x < 256; ++x) ramp.row(y)[x] = static_cast<std::uint8_t>(x);
  for (std::uint32_t w : {40u, 700u}) {
    const Image r = resize_lanczos3(ramp, w, 4);
    for (std::uint32_t x = 1; x < w; ++x) EXPECT_LE(r.row(2)[x - 1], r.row(2)[x]) << w << " " << x;
  }
}

TEST(Resize, NearestPicksTheSourcePixelUnderEachCentre) {
  Image src(4, 1, PixelLayout::Gray);
  src.pixels = {10, 20, 30, 40};
  EXPECT_EQ(resize_nearest(src, 2, 1).pixels, (std::vector<std::uint8_t>{20, 40}));
  EXPECT_EQ(resize_nearest(src, 8, 1).pixels, (std::vector<std::uint8_t>{10, 10, 20, 20, 30, 30, 40, 40}));
  EXPECT_EQ(resize_nearest(src, 3, 1).pixels, (std::vector<std::uint8_t>{10, 30, 40}));
}

TEST(Resize, AreaAveragesTheCoveredSpanByShare) {
  Image src(3, 1, PixelLayout::Gray);
  src.pixels = {0, 90, 210};
  // Each target pixel covers one and a half source pixels.
  EXPECT_EQ(resize_area(src, 2, 1).pixels, (std::vector<std::uint8_t>{30, 170}));
  EXPECT_EQ(resize_area(src, 1, 1).pixels, (std::vector<std::uint8_t>{100}));
  // Enlarged: whole source pixels repeat; a target across a border blends.
  EXPECT_EQ(resize_area(src, 6, 1).pixels, (std::vector<std::uint8_t>{0, 0, 90, 90, 210, 210}));
  EXPECT_EQ(resize_area(src, 4, 1).pixels, (std::vector<std::uint8_t>{0, 60, 130, 210}));
  const Image one = resize_area(fx::flat(1, 1, 5, 6, 7), 3, 2);
  for (std::size_t i = 0; i < one.pixels.size(); i += 3)
    EXPECT_EQ((std::vector<std::uint8_t>(one.pixels.begin() + i, one.pixels.begin() + i + 3)),
              (std::vector<std::uint8_t>{5, 6, 7}));
}

TEST(Thumbnail, WritesRgbJpegOfTheRuleSize) {
  TempDir tmp;
  struct Case { Image img; std::uint32_t w, h; };
  const Case cases[] = {
      {fx::pattern(4000, 3000, PixelLayout::Rgb), 480, 360},
      {fx::pattern(300, 200, PixelLayout::Gray), 300, 200},
      {fx::pattern(481, 1, PixelLayout::Rgba), 480, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto out = tmp / "deep" / "er" / (std::to_string(n++) + ".jpg");
    ASSERT_TRUE(thumb::thumbnail_from_image(c.img, out));
    auto back = decode_file(out);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(back->layout, PixelLayout::Rgb);
    EXPECT_EQ(back->width, c.w);
    EXPECT_EQ(back->height, c.h);
  }
}

TEST(Thumbnail, TransparentPngShowsTheColourUnderTheTransparency) {
  TempDir tmp;
  Image rgba(600, 400, PixelLayout::Rgba);
  for (std::size_t i = 0; i < rgba.pixels.size(); i += 4) {
    rgba.pixels[i] = 10; rgba.pixels[i + 1] = 200; rgba.pixels[i + 2] = 30; rgba.pixels[i + 3] = 0;
  }
  testing::write_file(tmp / "t.png", fx::png(rgba));
  ASSERT_TRUE(thumb::thumbnail_from_file(tmp / "t.png", tmp / "t.jpg"));
  auto back = decode_file(tmp / "t.jpg");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 480u);
  const std::uint8_t* p = back->row(200) + 240 * 3;
  EXPECT_NEAR(p[0], 10, 4);
  EXPECT_NEAR(p[1], 200, 4);
  EXPECT_NEAR(p[2], 30, 4);
}

TEST(Thumbnail, Failures) {
  TempDir tmp;
  const Image img = fx::pattern(20, 20, PixelLayout::Rgb);
  testing::write_file(tmp / "file", "x");
  testing::write_file(tmp / "text.png", "not a picture");
  std::filesystem::create_directory(tmp / "dir.jpg");

  auto folder = thumb::thumbnail_from_image(img, tmp / "file" / "t.jpg");  // parent is a file
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().is(AppError::Kind::Io));

  auto create = thumb::thumbnail_from_image(img, tmp / "dir.jpg");
  ASSERT_FALSE(create);
  EXPECT_EQ(create.error().display(), "media: save thumb: Is a directory (os error 21)");

  auto decode = thumb::thumbnail_from_file(tmp / "text.png", tmp / "x.jpg");
  ASSERT_FALSE(decode);
  EXPECT_EQ(decode.error().display(), "media: decode: The image format could not be determined");

  auto missing = thumb::thumbnail_from_file(tmp / "missing.png", tmp / "y.jpg");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(AppError::Kind::Io));
}

}  // namespace
}  // namespace lumenarch::media
