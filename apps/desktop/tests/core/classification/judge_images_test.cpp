// The two small JPEG forms of a library image: sizes, the letterbox, the
// limits, containment in the library folder, alpha and EXIF orientation.
#include "core/classification/images.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "media/codec.hpp"
#include "support/images.hpp"
#include "support/results.hpp"
#include "support/test_support.hpp"

namespace lumenarch::core::classification {
namespace {

namespace fs = std::filesystem;
namespace fx = lumenarch::testing::images;
using lumenarch::testing::error_text;
using lumenarch::testing::ok;
using lumenarch::testing::TempDir;
using lumenarch::testing::write_file;
using media::Image;
using media::PixelLayout;

constexpr std::string_view kPrefix = "data:image/jpeg;base64,";

// The checks are EXPECT rather than ASSERT because the function returns a value, and the fatal
// macros of GoogleTest only work in functions returning void.
Image decoded_url(const std::string& url) {
  EXPECT_TRUE(url.starts_with(kPrefix));
  auto bytes = base::base64::decode(std::string_view(url).substr(kPrefix.size()));
  EXPECT_TRUE(bytes.has_value());
  // The span only points into the decoded bytes, so they have to stay alive until the decoder on
  // the next line is done.
  auto view = std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
  return ok(media::decode(view));
}

// The 512 form arrives as raw JPEG bytes in a string, without prefix or base64, so it goes
// straight to the decoder.
Image decoded(const std::string& jpeg) {
  return ok(media::decode(std::span(reinterpret_cast<const std::uint8_t*>(jpeg.data()), jpeg.size())));
}

// The colour at (x, y), compared with JPEG's loss in mind.
void expect_near(const Image& img, std::uint32_t x, std::uint32_t y, std::array<int, 3> rgb, const char* what) {
  // The offset below counts three bytes a pixel, so another layout must stop here. A fatal failure
  // leaves this helper only, and the calling test goes on.
  ASSERT_EQ(img.layout, PixelLayout::Rgb) << what;
  const std::uint8_t* p = img.row(y) + x * 3;
  // A channel may be off by up to 12, so an expected 40 accepts 28 to 52. That is far less than
  // the distance between the colours the tests tell apart.
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(p[c], rgb[c], 12) << what << " at " << x << "," << y << " channel " << c;
}

// Two halves, red on the left and blue on the right.
Image halves(std::uint32_t w, std::uint32_t h) {
  Image img(w, h, PixelLayout::Rgb);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = img.row(y) + x * 3;
      // With a width of 64, columns 0 to 31 become (220, 20, 20) and columns 32 to 63 become (20,
      // 20, 220).
      p[0] = x < w / 2 ? 220 : 20;
      p[1] = 20;
      p[2] = x < w / 2 ? 20 : 220;
    }
  return img;
}

// A JPEG with an EXIF block saying orientation `o`, as cameras write it.
std::string jpeg_with_orientation(const Image& img, int o) {
  // "MM" declares big-endian numbers, so each field below has its high byte first.
  std::string tiff = "MM";
  // The length is passed explicitly because the bytes contain zeros, and a plain C string would
  // end at the first. Two bytes of "MM" and these six make the eight-byte header, hence the
  // directory at offset 8.
  tiff += std::string("\x00\x2a\x00\x00\x00\x08", 6);     // 42, IFD0 at 8
  tiff += std::string("\x00\x01", 2);                     // one entry
  tiff += std::string("\x01\x12\x00\x03\x00\x00\x00\x01", 8);  // orientation, SHORT, 1
  // A SHORT sits in the first two bytes of the four-byte value field, high byte first. Orientation
  // 6 is therefore 0, 6 and two bytes of padding.
  tiff += char(0);
  tiff += char(o);
  tiff += std::string(2, '\0');
  tiff += std::string(4, '\0');  // no next IFD
  const std::string exif = std::string("Exif\0\0", 6) + tiff;
  std::string app1 = "\xFF\xE1";
  // A JPEG segment length counts its own two bytes but not the marker. The TIFF part is 26 bytes
  // and the Exif header 6, so the length is 34, written as 0x00 0x22.
  const std::size_t len = exif.size() + 2;
  app1 += char(len >> 8);
  app1 += char(len & 255);
  app1 += exif;
  const std::string plain = fx::jpeg(img, 95);
  // The first two bytes are the start-of-image marker, which must stay in front. The EXIF segment
  // goes directly behind it, before the segments of the plain JPEG.
  return plain.substr(0, 2) + app1 + plain.substr(2);
}

// The library is a folder inside the temporary one, which leaves room for files beside it that are
// outside the library. The temporary folder is declared first because the root is built from it.
struct Library {
  TempDir dir;
  fs::path root = dir / "library";
  // Writing a name again replaces the earlier picture, which lets a loop reuse one file name.
  fs::path put(const std::string& name, const std::string& bytes) {
    write_file(root / name, bytes);
    return root / name;
  }
};

TEST(JudgeImages, DataUrlFitsInto512KeepingTheAspect) {
  struct Case {
    const char* what;
    std::uint32_t w, h, out_w, out_h;
  };
  // The longer side becomes 512 and the other follows: 300 x 150 grows by 512/300 to 512 x 256,
  // and 1024 x 4096 shrinks by 8 to 128 x 512. Small pictures are enlarged too, so one pixel fills
  // 512 x 512.
  const std::vector<Case> cases = {
      {"wide thumbnail enlarged", 300, 150, 512, 256},
      {"tall picture reduced", 1024, 4096, 128, 512},
      {"single pixel", 1, 1, 512, 512},
  };
  Library lib;
  for (const auto& c : cases) {
    const fs::path p = lib.put("t.png", fx::png(fx::flat(c.w, c.h, 40, 160, 90)));
    const Image img = decoded_url(ok(image_data_url(lib.root, p)));
    EXPECT_EQ(img.width, c.out_w) << c.what;
    EXPECT_EQ(img.height, c.out_h) << c.what;
    expect_near(img, img.width / 2, img.height / 2, {40, 160, 90}, c.what);
  }
}

TEST(JudgeImages, Jpeg512CentresOnWhiteAndASinglePixelFillsTheSquare) {
  Library lib;
  // 300 x 150 scales to 512 x 256, which leaves 256 rows to share. The picture takes rows 128 to
  // 383, so rows 60 and 450 lie well inside the white bands.
  const Image wide = decoded(ok(image_jpeg_512(lib.root, lib.put("w.png", fx::png(fx::flat(300, 150, 40, 160, 90))))));
  ASSERT_EQ(wide.width, 512u);
  ASSERT_EQ(wide.height, 512u);
  expect_near(wide, 256, 256, {40, 160, 90}, "picture in the middle");
  expect_near(wide, 256, 60, {255, 255, 255}, "white band above");
  expect_near(wide, 256, 450, {255, 255, 255}, "white band below");

  const Image dot = decoded(ok(image_jpeg_512(lib.root, lib.put("d.png", fx::png(fx::flat(1, 1, 200, 30, 30))))));
  ASSERT_EQ(dot.width, 512u);
  // The four corners would be the first to show white if a square picture were given any margin.
  for (auto [x, y] : {std::pair{0u, 0u}, {511u, 0u}, {0u, 511u}, {511u, 511u}, {256u, 256u}})
    expect_near(dot, x, y, {200, 30, 30}, "no border");
}

TEST(JudgeImages, AlphaIsDroppedForTheDataUrlAndBlendedOverWhiteFor512) {
  Library lib;
  Image clear(40, 40, PixelLayout::Rgba);
  // Four bytes make one RGBA pixel. The alpha is 0 throughout while the colour beneath is kept
  // distinct, so the two forms must come out differently.
  for (std::size_t i = 0; i < clear.pixels.size(); i += 4) {
    clear.pixels[i] = 10;
    clear.pixels[i + 1] = 20;
    clear.pixels[i + 2] = 230;
    clear.pixels[i + 3] = 0;
  }
  const fs::path p = lib.put("clear.png", fx::png(clear));
  // Dropping alpha uncovers the stored (10, 20, 230), while blending at alpha 0 takes nothing from
  // it and leaves pure white.
  expect_near(decoded_url(ok(image_data_url(lib.root, p))), 256, 256, {10, 20, 230}, "colour kept");
  expect_near(decoded(ok(image_jpeg_512(lib.root, p))), 256, 256, {255, 255, 255}, "blended away");
}

TEST(JudgeImages, ExifOrientationTurnsOnlyThe512Form) {
  Library lib;
  // Stored 64 x 32 (red left, blue right); orientation 6 means it is seen
  // turned a quarter clockwise: 32 x 64 with red on top.
  const fs::path p = lib.put("photo.jpg", jpeg_with_orientation(halves(64, 32), 6));

  // The stored 64 x 32 grows eight times to 512 x 256, so the colours meet at column 256 and the
  // samples at 100 and 400 lie clear of the edge on either side.
  const Image as_stored = decoded_url(ok(image_data_url(lib.root, p)));
  EXPECT_EQ(as_stored.width, 512u);
  EXPECT_EQ(as_stored.height, 256u);
  expect_near(as_stored, 100, 128, {220, 20, 20}, "stored: red left");
  expect_near(as_stored, 400, 128, {20, 20, 220}, "stored: blue right");

  // Once turned, 32 x 64 grows to 256 x 512 and takes columns 128 to 383. Column 60 is therefore
  // white, and the colours now meet at row 256.
  const Image upright = decoded(ok(image_jpeg_512(lib.root, p)));
  expect_near(upright, 256, 100, {220, 20, 20}, "upright: red on top");
  expect_near(upright, 256, 400, {20, 20, 220}, "upright: blue below");
  expect_near(upright, 60, 256, {255, 255, 255}, "upright: white beside");
}

TEST(JudgeImages, RefusesFilesOutsideTheLibraryAndOverTheLimits) {
  Library lib;
  lib.put("inside.png", fx::png(fx::flat(4, 4, 1, 2, 3)));
  const fs::path outside = lib.dir / "outside.png";
  write_file(outside, fx::png(fx::flat(4, 4, 1, 2, 3)));
  // A sibling whose name merely begins with the library's.
  write_file(lib.dir / "library2" / "x.png", fx::png(fx::flat(4, 4, 1, 2, 3)));
  // The path of the link lies inside the library while its target does not, so comparing the path
  // as written would let it through.
  fs::create_symlink(outside, lib.root / "link.png");
  lib.put("wide.png", fx::png(fx::flat(9000, 100, 1, 2, 3)));
  lib.put("junk.png", "not a picture at all");

  struct Case {
    const char* what;
    fs::path path;
    std::string text;
  };
  // A missing file keeps the system's own error text and is not reported as outside. The wide
  // picture breaks the limit by its width of 9000 alone, since its height is only 100.
  const std::vector<Case> cases = {
      {"dot-dot out of the library", lib.root / ".." / "outside.png", std::string(kImageOutsideLibrary)},
      {"link pointing outside", lib.root / "link.png", std::string(kImageOutsideLibrary)},
      {"sibling folder", lib.dir / "library2" / "x.png", std::string(kImageOutsideLibrary)},
      {"missing file", lib.root / "gone.png", "No such file or directory (os error 2)"},
      {"over the width limit", lib.root / "wide.png",
       "Image of 9000x100 exceeds the decoding limits (8192x8192, 134217728 bytes)"},
      {"not a picture", lib.root / "junk.png", "The image format could not be determined"},
  };
  // Both forms must refuse with the same text, so neither can be stricter or looser than the
  // other.
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(image_data_url(lib.root, c.path)), c.text) << c.what;
    EXPECT_EQ(error_text(image_jpeg_512(lib.root, c.path)), c.text) << c.what;
  }
  // The folder has to exist, because the system resolves ".." by walking through it. The path then
  // ends inside the library, which shows that ".." as such is not refused.
  fs::create_directories(lib.root / "sub");
  EXPECT_EQ(error_text(image_data_url(lib.root, lib.root / "sub" / ".." / "inside.png")), "<ok>");
}

}  // namespace
}  // namespace lumenarch::core::classification
