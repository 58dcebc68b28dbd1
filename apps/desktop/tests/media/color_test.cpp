#include <gtest/gtest.h>

#include "media/color.hpp"
#include "support/images.hpp"
#include "support/test_support.hpp"

namespace lumenarch::media {
namespace {

namespace fx = lumenarch::testing::images;
using color::Lab;

std::string roundtrip(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return color::lab_to_hex(color::rgb8_to_lab(r, g, b));
}

TEST(Color, LabOfKnownColours) {
  struct Case { std::uint8_t r, g, b; float l, a, bb; };
  const Case cases[] = {
      {255, 0, 0, 53.2329f, 80.1093f, 67.2201f},
      {0, 0, 255, 32.3026f, 79.1967f, -107.8637f},
      {255, 255, 255, 100.0f, 0.0f, 0.0f},
      {0, 0, 0, 0.0f, 0.0f, 0.0f},
  };
  for (const auto& c : cases) {
    const Lab lab = color::rgb8_to_lab(c.r, c.g, c.b);
    // Textbook values; the stored constants are rounded, hence the margin.
    EXPECT_NEAR(lab.l, c.l, 0.05) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    EXPECT_NEAR(lab.a, c.a, 0.05);
    EXPECT_NEAR(lab.b, c.bb, 0.05);
  }
  // Out-of-range XYZ is clamped into L 0..100 and a, b -128..127.
  const Lab clamped = color::xyz_to_lab({2.0f, 0.0f, 0.0f});
  EXPECT_EQ(clamped.l, 0.0f);
  EXPECT_EQ(clamped.a, 127.0f);
  EXPECT_EQ(clamped.b, 0.0f);
}

TEST(Color, BucketReferenceColoursSurviveTheRoundTrip) {
  for (const auto& bucket : color::COLOR_BUCKETS) {
    const auto lab = color::hex_to_lab(bucket.hex);
    ASSERT_TRUE(lab) << bucket.key;
    std::string lower(bucket.hex);
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(color::lab_to_hex(*lab), lower) << bucket.key;
  }
}

TEST(Color, HexTexts) {
  EXPECT_TRUE(color::hex_to_lab(" ##F2F2F2 "));
  EXPECT_EQ(color::hex_to_lab(" ##F2F2F2 "), color::hex_to_lab("f2f2f2"));
  EXPECT_FALSE(color::hex_to_lab("#F2F2F"));
  EXPECT_FALSE(color::hex_to_lab("#F2F2F2F2"));
  EXPECT_FALSE(color::hex_to_lab("#F2F2FG"));
  EXPECT_FALSE(color::hex_to_lab(""));
}

TEST(Color, DominantColoursOfSyntheticPictures) {
  const std::string red = roundtrip(217, 36, 36);
  const std::string blue = roundtrip(45, 91, 217);
  // One flat colour: five equal texts.
  EXPECT_EQ(color::dominant_colors(fx::flat(123, 77, 217, 36, 36)), std::vector<std::string>(5, red));

  // Top half red, bottom half blue: the initial centres are points 0, 1280,
  // 2560 (rows 0, 16, 32: red) and 3840, 5120 (rows 48, 64: blue); equal
  // distances go to the lower centre, so centres 1, 2 and 4 never gain points.
  Image halves(200, 100, PixelLayout::Rgb);
  for (std::uint32_t y = 0; y < 100; ++y)
    for (std::uint32_t x = 0; x < 200; ++x) {
      std::uint8_t* p = halves.row(y) + x * 3;
      const bool top = y < 50;
      p[0] = top ? 217 : 45; p[1] = top ? 36 : 91; p[2] = top ? 36 : 217;
    }
  EXPECT_EQ(color::dominant_colors(halves), (std::vector<std::string>{red, red, red, blue, blue}));

  // Left half black, right half white: every initial centre is black, so the
  // first round puts all points on centre 0 (their mean); the next round
  // splits them between centre 0 (white) and centre 1 (black).
  Image sides(160, 80, PixelLayout::Gray);
  for (std::uint32_t y = 0; y < 80; ++y)
    for (std::uint32_t x = 0; x < 160; ++x) sides.row(y)[x] = x < 80 ? 0 : 255;
  EXPECT_EQ(color::dominant_colors(sides),
            (std::vector<std::string>{"#ffffff", "#000000", "#000000", "#000000", "#000000"}));

  EXPECT_TRUE(color::dominant_colors(Image()).empty());
}

TEST(Color, DominantColoursFromFile) {
  testing::TempDir tmp;
  testing::write_file(tmp / "p.png", fx::png(fx::flat(10, 10, 0, 0, 0)));
  testing::write_file(tmp / "bad.png", "nope");
  auto ok = color::dominant_colors_from_file(tmp / "p.png");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, std::vector<std::string>(5, "#000000"));
  auto bad = color::dominant_colors_from_file(tmp / "bad.png");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "media: The image format could not be determined");
  auto missing = color::dominant_colors_from_file(tmp / "missing.png");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "media: No such file or directory (os error 2)");
}

TEST(Color, Buckets) {
  struct Case { const char* json; std::vector<std::string> keys; };
  const Case cases[] = {
      {R"(["#d92424","#1A1A1A","#D92424"])", {"red", "black"}},
      {R"([" ##F2F2F2 "])", {"white"}},
      {R"(["#F2F2F","#F2F2F2F2","#2d5bd9"])", {"blue"}},
      {R"(["#ff0000","#fe0101"])", {"red"}},
      {R"([])", {}},
      {"not json", {}},
      {R"({"a":"#d92424"})", {}},
      {R"(["#d92424", 5])", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(color::buckets_for_colors(c.json), c.keys) << c.json;
}

}  // namespace
}  // namespace lumenarch::media
