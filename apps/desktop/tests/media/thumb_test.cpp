/*
 * Checks the thumbnail size rule, the resamplers beneath it and the JPEG files that come out at
 * the end. The first tests use small images in memory whose results can be worked out by hand. The
 * later ones write a thumbnail to disk, decode it again and look at its sides and colours, with
 * tolerances because JPEG is lossy. For orientation, a picture with one red corner is stored with
 * an EXIF value, made into a thumbnail and searched for the corner where the red ended up. Tests
 * share no state, and those that touch the disk make their own TempDir.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "media/codec.hpp"
#include "media/thumb.hpp"
#include "support/images.hpp"
#include "support/test_support.hpp"

namespace lumenarch::media {
namespace {

namespace fx = lumenarch::testing::images;
using testing::TempDir;

// The longer side is brought down to 480 and the other follows by ratio, rounded: 1000 x 333 gives
// 333 * 0.48 = 159.84, so 160. Pictures already within 480 keep their size and are not enlarged. A
// side never falls to zero: 6000 x 4 gives 0.32, which is held at 1.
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

// The exact products are 159.84 and about 0.998, so cutting off the fraction instead of rounding
// would give 159 and 0, and a height of 0 is no image at all.
TEST(Resize, FitInBoxRoundsEachSide) {
  // 1000 x 333 into 480 x 160: ratio min(0.48, 0.4805) = 0.48 -> 480 x 160.
  EXPECT_EQ(fit_in_box(1000, 333, 480, 160).height, 160u);
  // 481 x 1 into 480 x 1 keeps a one-pixel side.
  EXPECT_EQ(fit_in_box(481, 1, 480, 1).height, 1u);
}

TEST(Resize, LanczosKeepsFlatColourAndOrder) {
  // Neither side shrinks by a whole factor (997 to 480, 311 to 150), so the filter weights differ
  // from pixel to pixel. A flat colour comes back exactly only if each set of weights adds up to
  // one.
  const Image flat = fx::flat(997, 311, 77, 140, 201);
  const Image small = resize_lanczos3(flat, 480, 150);
  ASSERT_EQ(small.width, 480u);
  ASSERT_EQ(small.height, 150u);
  // ASSERT rather than EXPECT stops at the first wrong pixel instead of reporting up to 72000 of
  // them.
  for (std::size_t i = 0; i < small.pixels.size(); i += 3) {
    ASSERT_EQ(small.pixels[i], 77);
    ASSERT_EQ(small.pixels[i + 1], 140);
    ASSERT_EQ(small.pixels[i + 2], 201);
  }
  // A horizontal ramp stays a non-decreasing ramp, upwards and downwards.
  Image ramp(256, 4, PixelLayout::Gray);
  for (std::uint32_t y = 0; y < 4; ++y)
    for (std::uint32_t x = 0; x < 256; ++x) ramp.row(y)[x] = static_cast<std::uint8_t>(x);
  // Lanczos has negative lobes that can overshoot, which would show up here as a step down. Equal
  // neighbours are allowed because 700 columns must share only 256 grey values.
  for (std::uint32_t w : {40u, 700u}) {
    const Image r = resize_lanczos3(ramp, w, 4);
    for (std::uint32_t x = 1; x < w; ++x) EXPECT_LE(r.row(2)[x - 1], r.row(2)[x]) << w << " " << x;
  }
}

// A target pixel x takes the source pixel at floor((x + 0.5) * source / target). From 4 to 3
// pixels the centres fall at 0.67, 2.0 and 3.33, so pixels 0, 2 and 3 are taken: 10, 30, 40.
TEST(Resize, NearestPicksTheSourcePixelUnderEachCentre) {
  Image src(4, 1, PixelLayout::Gray);
  src.pixels = {10, 20, 30, 40};
  EXPECT_EQ(resize_nearest(src, 2, 1).pixels, (std::vector<std::uint8_t>{20, 40}));
  EXPECT_EQ(resize_nearest(src, 8, 1).pixels, (std::vector<std::uint8_t>{10, 10, 20, 20, 30, 30, 40, 40}));
  EXPECT_EQ(resize_nearest(src, 3, 1).pixels, (std::vector<std::uint8_t>{10, 30, 40}));
}

// From 3 to 2 pixels the first target covers all of 0 and half of 90: 45 / 1.5 = 30. The second
// covers the other half of 90 and all of 210: 255 / 1.5 = 170.
TEST(Resize, AreaAveragesTheCoveredSpanByShare) {
  Image src(3, 1, PixelLayout::Gray);
  src.pixels = {0, 90, 210};
  // Each target pixel covers one and a half source pixels.
  EXPECT_EQ(resize_area(src, 2, 1).pixels, (std::vector<std::uint8_t>{30, 170}));
  EXPECT_EQ(resize_area(src, 1, 1).pixels, (std::vector<std::uint8_t>{100}));
  // Enlarged: whole source pixels repeat; a target across a border blends.
  EXPECT_EQ(resize_area(src, 6, 1).pixels, (std::vector<std::uint8_t>{0, 0, 90, 90, 210, 210}));
  // Each target covers 0.75 of a source pixel. The second spans 0.75 to 1.5, so a quarter of 0 and
  // a half of 90 give 45 / 0.75 = 60; the third gives (45 + 52.5) / 0.75 = 130.
  EXPECT_EQ(resize_area(src, 4, 1).pixels, (std::vector<std::uint8_t>{0, 60, 130, 210}));
  // With a single source pixel every target must repeat it in both directions, and the three
  // channels must not mix.
  const Image one = resize_area(fx::flat(1, 1, 5, 6, 7), 3, 2);
  for (std::size_t i = 0; i < one.pixels.size(); i += 3)
    EXPECT_EQ((std::vector<std::uint8_t>(one.pixels.begin() + i, one.pixels.begin() + i + 3)),
              (std::vector<std::uint8_t>{5, 6, 7}));
}

// Grey and RGBA sources must also come back as RGB, and the 300 x 200 one at its own size.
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
    // The two folders do not exist before the first case, so the call has to create the whole
    // chain; later cases find it in place.
    const auto out = tmp / "deep" / "er" / (std::to_string(n++) + ".jpg");
    ASSERT_TRUE(thumb::thumbnail_from_image(c.img, out));
    auto back = decode_file(out);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(back->layout, PixelLayout::Rgb);
    EXPECT_EQ(back->width, c.w);
    EXPECT_EQ(back->height, c.h);
  }
}

// A JPEG as a camera writes it: the pixels as the sensor read them, and an
// EXIF block (big-endian TIFF, IFD0 with the orientation only) saying how
// to turn them.
std::string jpeg_with_orientation(const Image& img, int orientation) {
  // The explicit length of 18 is needed because the literal holds zero bytes, and a plain C string
  // would end at the first one. The orientation follows as a two-byte big-endian value; of the six
  // zeros after it, two fill up the four-byte value field and four say that no further IFD
  // follows.
  const std::string tiff = std::string("MM\x00\x2A\x00\x00\x00\x08\x00\x01\x01\x12\x00\x03\x00\x00\x00\x01", 18) +
                           char(0) + char(orientation) + std::string(6, '\0');
  const std::string exif = std::string("Exif\0\0", 6) + tiff;
  // A JPEG segment's length counts its own two bytes but not the marker: 6 + 26 + 2 = 34, written
  // high byte first as 0 and 34.
  const std::size_t len = exif.size() + 2;
  const std::string plain = fx::jpeg(img, 92);
  // The EXIF segment goes straight after the two-byte start marker, ahead of everything the
  // encoder wrote.
  return plain.substr(0, 2) + "\xFF\xE1" + char(len >> 8) + char(len & 255) + exif + plain.substr(2);
}

// 600 x 400 stored, blue with a red top-left block: where the block ends
// up tells how the thumbnail was turned.
Image marked_picture() {
  // The block takes a quarter of each side. At 480 x 320 it is still 120 x 80, large enough to
  // hold the point that red_corner samples.
  Image img = fx::flat(600, 400, 0, 0, 255);
  for (std::uint32_t y = 0; y < 100; ++y)
    for (std::uint32_t x = 0; x < 150; ++x) {
      std::uint8_t* p = img.row(y) + x * 3;
      p[0] = 255;
      p[2] = 0;
    }
  return img;
}

// The order must match the sample points in red_corner, which returns an index that the tests
// compare with these values.
enum Corner { TopLeft, TopRight, BottomRight, BottomLeft };

// The one corner of the picture that is red, or -1.
int red_corner(const Image& img) {
  const std::uint32_t in = 20, w = img.width, h = img.height;
  const std::pair<std::uint32_t, std::uint32_t> at[] = {{in, in}, {w - in, in}, {w - in, h - in}, {in, h - in}};
  int found = -1;
  for (int c = 0; c < 4; ++c) {
    const std::uint8_t* p = img.row(at[c].second) + at[c].first * 3;
    if (p[0] > 200 && p[2] < 60) {
      // A second red corner means the block was smeared or repeated, so there is no single answer.
      if (found != -1) return -1;
      found = c;
    }
  }
  return found;
}

// Thumbnails show the picture as every viewer does, upright by its EXIF
// orientation; the thumbnail size rule applies to the stored sides.
TEST(Thumbnail, ShowsAJpegUprightByItsExifOrientation) {
  struct Case { const char* name; int orientation; std::uint32_t w, h; int corner; };
  // Orientations 1 to 4 keep the sides and 5 to 8 swap them. Within each group the red block lands
  // in a different corner, so no two orientations have the same expected result and mixing up any
  // two of them fails.
  const Case cases[] = {
      {"1 as stored", 1, 480, 320, TopLeft},
      {"2 mirrored", 2, 480, 320, TopRight},
      {"3 half turn", 3, 480, 320, BottomRight},
      {"4 flipped", 4, 480, 320, BottomLeft},
      {"5 transposed", 5, 320, 480, TopLeft},
      {"6 quarter clockwise", 6, 320, 480, TopRight},
      {"7 transversed", 7, 320, 480, BottomRight},
      {"8 quarter anticlockwise", 8, 320, 480, BottomLeft},
  };
  TempDir tmp;
  const Image picture = marked_picture();
  for (const auto& c : cases) {
    const auto in = tmp / (std::to_string(c.orientation) + ".jpg");
    const auto out = tmp / "thumbs" / (std::to_string(c.orientation) + ".jpg");
    lumenarch::testing::write_file(in, jpeg_with_orientation(picture, c.orientation));
    ASSERT_TRUE(thumb::thumbnail_from_file(in, out)) << c.name;
    auto back = decode_file(out);
    ASSERT_TRUE(back) << c.name << ": " << back.error().display();
    EXPECT_EQ(back->width, c.w) << c.name;
    EXPECT_EQ(back->height, c.h) << c.name;
    EXPECT_EQ(red_corner(*back), c.corner) << c.name;
  }
}

// A picture decoded already (not a JPEG) is turned by the orientation its
// caller read from the file.
TEST(Thumbnail, ADecodedPictureIsTurnedByTheGivenOrientation) {
  TempDir tmp;
  const auto out = tmp / "t.jpg";
  // The 6 means a quarter turn clockwise: the stored 600 x 400 becomes 320 x 480 and the top-left
  // block moves to the top right.
  ASSERT_TRUE(thumb::thumbnail_from_image(marked_picture(), out, 6));
  auto back = decode_file(out);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->width, 320u);
  EXPECT_EQ(back->height, 480u);
  EXPECT_EQ(red_corner(*back), TopRight);
}

TEST(Thumbnail, TransparentPngShowsTheColourUnderTheTransparency) {
  TempDir tmp;
  Image rgba(600, 400, PixelLayout::Rgba);
  for (std::size_t i = 0; i < rgba.pixels.size(); i += 4) {
    // Alpha 0 makes every pixel fully transparent. JPEG has no alpha, so blending over white or
    // black would pull the result to 255 or 0 instead of keeping 10, 200, 30.
    rgba.pixels[i] = 10; rgba.pixels[i + 1] = 200; rgba.pixels[i + 2] = 30; rgba.pixels[i + 3] = 0;
  }
  testing::write_file(tmp / "t.png", fx::png(rgba));
  ASSERT_TRUE(thumb::thumbnail_from_file(tmp / "t.png", tmp / "t.jpg"));
  auto back = decode_file(tmp / "t.jpg");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 480u);
  // A point near the middle of the 480 x 320 thumbnail; the tolerance of 4 allows for JPEG loss.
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
  // A folder that already has the output's name makes the save itself fail, while its parent is
  // fine. That separates this case from the one where the parent cannot be created.
  std::filesystem::create_directory(tmp / "dir.jpg");

  auto folder = thumb::thumbnail_from_image(img, tmp / "file" / "t.jpg");  // parent is a file
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().is(AppError::Kind::Io));

  auto create = thumb::thumbnail_from_image(img, tmp / "dir.jpg");
  ASSERT_FALSE(create);
  EXPECT_EQ(create.error().display(), "media: save thumb: Is a directory (os error 21)");

  // The name ends in .png but the content matches no picture format, so the error is about the
  // format and not about reading the file.
  auto decode = thumb::thumbnail_from_file(tmp / "text.png", tmp / "x.jpg");
  ASSERT_FALSE(decode);
  EXPECT_EQ(decode.error().display(), "media: decode: The image format could not be determined");

  auto missing = thumb::thumbnail_from_file(tmp / "missing.png", tmp / "y.jpg");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(AppError::Kind::Io));
}


// A JPEG's thumbnail comes from a decode at a reduced scale; it must keep the
// size of the rule and look like the thumbnail of the whole decoded picture.
struct ReducedCase {
  const char* name;
  std::uint32_t w, h;
  bool grey;
  std::uint32_t decoded_w, decoded_h;  // the scale the decoder is asked for
};

void PrintTo(const ReducedCase& c, std::ostream* os) { *os << testing::case_label(c.name); }

class ReducedJpegThumbnail : public ::testing::TestWithParam<ReducedCase> {};

TEST_P(ReducedJpegThumbnail, KeepsTheSizeAndLooksLikeTheWholeDecodesThumbnail) {
  const ReducedCase& c = GetParam();
  TempDir tmp;
  Image img = fx::photo(c.w, c.h, 3);
  if (c.grey) img = to_luma8(img);
  const auto jpg = tmp / "p.jpg";
  testing::write_file(jpg, fx::jpeg(img, 90));

  // The callback receives the full size and answers with the least size it can use, here twice the
  // thumbnail on each side, so that the final resize still has detail to work with.
  auto reduced = decode_file_at_least(jpg, [](Dimensions d) {
    const Size t = thumb::thumbnail_size(d.width, d.height);
    return Dimensions{2 * t.width, 2 * t.height};
  });
  ASSERT_TRUE(reduced) << reduced.error().display();
  // The full size must survive the reduced decode, because the thumbnail rule is applied to it:
  // rounding from reduced sides could come out differently.
  EXPECT_EQ(reduced->full, (Dimensions{c.w, c.h}));
  EXPECT_EQ(reduced->image.width, c.decoded_w);
  EXPECT_EQ(reduced->image.height, c.decoded_h);

  ASSERT_TRUE(thumb::thumbnail_from_file(jpg, tmp / "reduced.jpg"));
  auto whole = decode_file(jpg);
  ASSERT_TRUE(whole);
  ASSERT_TRUE(thumb::thumbnail_from_image(*whole, tmp / "whole.jpg"));
  auto a = decode_file(tmp / "reduced.jpg");
  auto b = decode_file(tmp / "whole.jpg");
  ASSERT_TRUE(a && b);
  const Size size = thumb::thumbnail_size(c.w, c.h);
  // Equal sizes are asserted first because the loop below indexes both pixel arrays with one
  // counter.
  ASSERT_EQ(a->width, size.width);
  ASSERT_EQ(a->height, size.height);
  ASSERT_EQ(b->width, size.width);
  ASSERT_EQ(b->height, size.height);
  double sum[3] = {0, 0, 0};
  // Adds up the absolute difference per channel; divided by the pixel count it gives a mean, which
  // must stay under 2 of 255 levels. A mean tolerates single pixels that differ more, but not a
  // shift in colour.
  for (std::size_t i = 0; i < a->pixels.size(); ++i) sum[i % 3] += std::abs(int(a->pixels[i]) - int(b->pixels[i]));
  const double pixels = double(size.width) * size.height;
  for (int ch = 0; ch < 3; ++ch) EXPECT_LT(sum[ch] / pixels, 2.0) << "channel " << ch;
}

// The expected sizes are the smallest eighths that still cover twice the thumbnail. 1600 x 1200
// has a 480 x 360 thumbnail, so 960 x 720 is wanted: four eighths give 800 x 600, too small, and
// five give 1000 x 750. For 500 x 400 the wanted 960 x 768 exceeds the picture, so it is decoded
// whole and not enlarged.
INSTANTIATE_TEST_SUITE_P(
    Scales, ReducedJpegThumbnail,
    ::testing::Values(ReducedCase{"12 MP landscape at a quarter", 4000, 3000, false, 1000, 750},
                      ReducedCase{"12 MP portrait at a quarter", 3000, 4000, false, 750, 1000},
                      ReducedCase{"2 MP at five eighths", 1600, 1200, false, 1000, 750},
                      ReducedCase{"grey 8 MP at three eighths", 3264, 2448, true, 1224, 918},
                      ReducedCase{"smaller than wanted, decoded whole", 500, 400, false, 500, 400}));

TEST(ReducedDecode, OtherFormatsDecodeWholeAndBadFilesFailAsADecode) {
  TempDir tmp;
  testing::write_file(tmp / "p.png", fx::png(fx::pattern(2000, 1000, PixelLayout::Rgb)));
  // Only 10 x 10 is asked for, yet the PNG comes back whole: the answer is a lower bound, not a
  // target.
  auto png = decode_file_at_least(tmp / "p.png", [](Dimensions) { return Dimensions{10, 10}; });
  ASSERT_TRUE(png);
  EXPECT_EQ(png->image.width, 2000u);
  EXPECT_EQ(png->full, (Dimensions{2000, 1000}));

  std::string cut = fx::jpeg(fx::photo(1200, 900, 1), 90);
  // Forty bytes keep the start of a JPEG, so the format is still recognised, but end long before
  // any pixel data. The failure must come from decoding and leave no thumbnail behind.
  cut.resize(40);
  testing::write_file(tmp / "cut.jpg", cut);
  auto bad = thumb::thumbnail_from_file(tmp / "cut.jpg", tmp / "cut-thumb.jpg");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().display().starts_with("media: decode: ")) << bad.error().display();
  EXPECT_FALSE(std::filesystem::exists(tmp / "cut-thumb.jpg"));
}

}  // namespace
}  // namespace lumenarch::media
