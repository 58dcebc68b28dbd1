/*
 * Checks a 64-bit difference hash and its text form of 16 hex digits. Images with known brightness
 * steps fix which comparison sets a bit and where that bit lands. A smooth synthetic scene is then
 * shrunk and recompressed to see how far the hash may drift, with its mirror image as the
 * counterexample.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "media/codec.hpp"
#include "media/phash.hpp"
#include "support/images.hpp"

namespace lumenarch::media {
namespace {

namespace fx = lumenarch::testing::images;

Image horizontal_gradient(std::uint32_t w, std::uint32_t h, bool white_left) {
  Image img(w, h, PixelLayout::Rgb);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      // Runs from 0 in the first column to 255 in the last; the divisor requires w to be at least
      // 2.
      const auto v = static_cast<std::uint8_t>(255 * x / (w - 1));
      std::uint8_t* p = img.row(y) + x * 3;
      p[0] = p[1] = p[2] = white_left ? static_cast<std::uint8_t>(255 - v) : v;
    }
  return img;
}

// Soft blobs: a picture with structure in both directions.
Image scene(std::uint32_t w, std::uint32_t h) {
  Image img(w, h, PixelLayout::Rgb);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const double u = double(x) / w, v = double(y) / h;
      std::uint8_t* p = img.row(y) + x * 3;
      // The sine keeps the result within 0..254, so the cast cannot overflow.
      p[0] = static_cast<std::uint8_t>(127 + 127 * std::sin(7 * u + 3 * v));
      p[1] = static_cast<std::uint8_t>(127 + 127 * std::cos(5 * v - 2 * u));
      p[2] = static_cast<std::uint8_t>(127 + 127 * std::sin(4 * u * v + 1));
    }
  return img;
}

TEST(Dhash, FlatAndGradients) {
  EXPECT_EQ(phash::dhash(fx::flat(64, 48, 90, 90, 90)), "0000000000000000");
  EXPECT_FALSE(phash::phash_is_usable(phash::dhash(fx::flat(64, 48, 90, 90, 90))));
  // A bit is set where a pixel is brighter than its right neighbour, so a falling gradient sets
  // all 64 and a rising one looks the same as a flat picture.
  EXPECT_EQ(phash::dhash(horizontal_gradient(90, 40, true)), "ffffffffffffffff");
  EXPECT_EQ(phash::dhash(horizontal_gradient(90, 40, false)), "0000000000000000");
}

TEST(Dhash, BitOrderIsRowThenColumn) {
  // Only row 1 darkens between columns 2 and 3: bit 1 * 8 + 2 = 10.
  Image img(9, 8, PixelLayout::Gray);
  std::fill(img.pixels.begin(), img.pixels.end(), 100);
  for (std::uint32_t x = 3; x < 9; ++x) img.row(1)[x] = 50;
  // Nine columns give eight neighbour pairs a row. Bit 10 is 0x400, the text expected below.
  EXPECT_EQ(phash::dhash_value(img), std::uint64_t{1} << 10);
  EXPECT_EQ(phash::dhash(img), "0000000000000400");
}

TEST(Dhash, ReencodedAndResizedCopyIsANearDuplicate) {
  const Image original = scene(1200, 900);
  const std::string h1 = phash::dhash(original);
  const std::string jpeg = fx::jpeg(resize_lanczos3(original, 500, 375), 70);
  auto copy = decode({reinterpret_cast<const std::uint8_t*>(jpeg.data()), jpeg.size()});
  ASSERT_TRUE(copy);
  const std::string h2 = phash::dhash(*copy);
  EXPECT_TRUE(phash::phash_is_usable(h1)) << h1;
  const auto d = phash::hamming_distance(h1, h2);
  ASSERT_TRUE(d);
  // Up to 8 differing bits count as a near duplicate here.
  EXPECT_LT(*d, 9) << h1 << " " << h2;
  // The mirrored picture is not.
  Image mirrored = original;
  for (std::uint32_t y = 0; y < mirrored.height; ++y)
    for (std::uint32_t x = 0; x < mirrored.width; ++x)
      for (int c = 0; c < 3; ++c) mirrored.row(y)[x * 3 + c] = original.row(y)[(original.width - 1 - x) * 3 + c];
  EXPECT_GE(*phash::hamming_distance(h1, phash::dhash(mirrored)), 9);
}

TEST(Dhash, TextRulesAreTheStoredOnes) {
  EXPECT_EQ(phash::hamming_distance("00000000000000ff", "00000000000000FF"), 0);
  EXPECT_EQ(phash::hamming_distance("zz", "00"), std::nullopt);
  // These values have 11 and 12 bits set, one on each side of the limit.
  EXPECT_FALSE(phash::phash_is_usable("00000000000007ff"));
  EXPECT_TRUE(phash::phash_is_usable("0000000000000fff"));
}

}  // namespace
}  // namespace lumenarch::media
