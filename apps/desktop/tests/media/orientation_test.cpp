// The EXIF orientation found in each container, and turning a picture by it.
#include "media/orientation.hpp"

#include <gtest/gtest.h>

#include "support/images.hpp"
#include "support/results.hpp"
#include "support/test_support.hpp"

namespace lumenarch::media {
namespace {

namespace fx = lumenarch::testing::images;
using lumenarch::testing::ok;
using lumenarch::testing::TempDir;
using lumenarch::testing::write_file;

// IFD0 with a few entries before the orientation, in either byte order.
std::string tiff_block(bool little, int orientation) {
  std::string t;
  // Both helpers follow the byte order chosen by `little`, and u32 is built from two u16 halves.
  // u32(8) gives 08 00 00 00 in little-endian and 00 00 00 08 in big-endian.
  auto u16 = [&](std::uint32_t v) {
    if (little) { t += char(v & 255); t += char(v >> 8); }
    else { t += char(v >> 8); t += char(v & 255); }
  };
  auto u32 = [&](std::uint32_t v) {
    if (little) { u16(v & 0xFFFF); u16(v >> 16); }
    else { u16(v >> 16); u16(v & 0xFFFF); }
  };
  t += little ? "II" : "MM";
  u16(42);
  // IFD0 starts right after the header: 2 bytes of byte-order mark, 2 of magic and 4 of offset
  // make 8.
  u32(8);
  u16(2);
  u16(0x010F); u16(2); u32(4); t += "cam";  t += '\0';  // make, ASCII in place
  // A SHORT fills just the first two of the four value bytes in either byte order, so two zero
  // bytes must follow.
  u16(0x0112); u16(3); u32(1); u16(orientation); u16(0);
  u32(0);
  return t;
}

std::string be32(std::uint32_t v) {
  return {char(v >> 24), char((v >> 16) & 255), char((v >> 8) & 255), char(v & 255)};
}
std::string le32(std::uint32_t v) {
  return {char(v & 255), char((v >> 8) & 255), char((v >> 16) & 255), char(v >> 24)};
}

std::string in_jpeg(const std::string& tiff) {
  // The explicit length keeps the two NUL bytes, which a conversion from the bare literal would
  // drop.
  const std::string exif = std::string("Exif\0\0", 6) + tiff;
  // A JPEG segment length counts its own two bytes but not the marker. The 38-byte block plus the
  // 6-byte prefix gives 46.
  const std::size_t len = exif.size() + 2;
  const std::string plain = fx::jpeg(fx::flat(8, 8, 1, 2, 3), 90);
  // An unrelated APP0-like segment first, as cameras write.
  return plain.substr(0, 2) + "\xFF\xE2" + std::string("\x00\x04zz", 4) + "\xFF\xE1" + char(len >> 8) +
         char(len & 255) + exif + plain.substr(2);
}

// eXIf placed after the image data, which readers must still find.
std::string in_png(const std::string& tiff) {
  const std::string plain = fx::png(fx::flat(8, 8, 1, 2, 3));
  // IEND has no data, so it takes 12 bytes: length, type and CRC.
  const std::size_t iend = plain.size() - 12;
  return plain.substr(0, iend) + be32(tiff.size()) + "eXIf" + tiff + std::string(4, '\0') + plain.substr(iend);
}

std::string in_webp(const std::string& tiff) {
  // The 12-byte RIFF header is cut off because its size field has to be rebuilt once the chunk is
  // added.
  std::string body = fx::webp(fx::flat(8, 8, 1, 2, 3)).substr(12);
  std::string chunk = "EXIF" + le32(tiff.size()) + tiff;
  // RIFF chunks are padded to an even length, and the pad byte is not counted in the chunk's own
  // size.
  if (tiff.size() % 2) chunk += '\0';
  body += chunk;
  return "RIFF" + le32(body.size() + 4) + "WEBP" + body;
}

TEST(ExifOrientation, FoundInEveryContainerInEitherByteOrder) {
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<int> orientation;
  };
  const std::vector<Case> cases = {
      {"jpeg, big-endian", in_jpeg(tiff_block(false, 6)), 6},
      {"jpeg, little-endian", in_jpeg(tiff_block(true, 8)), 8},
      {"png after the image data", in_png(tiff_block(true, 3)), 3},
      {"webp chunk", in_webp(tiff_block(false, 5)), 5},
      {"out of range", in_jpeg(tiff_block(true, 9)), std::nullopt},
      {"jpeg without exif", fx::jpeg(fx::flat(8, 8, 1, 2, 3), 90), std::nullopt},
      {"bmp", fx::bmp(fx::flat(8, 8, 1, 2, 3)), std::nullopt},
  };
  TempDir dir;
  for (const auto& c : cases) {
    // The name has no extension, so the container must be told from its bytes.
    write_file(dir / "f", c.bytes);
    EXPECT_EQ(ok(read_exif_orientation(dir / "f")), c.orientation) << c.what;
  }
}

TEST(ExifOrientation, EachTurnIsUndoneByItsInverse) {
  const Image img = fx::pattern(5, 3, PixelLayout::Rgba);
  // Only the quarter turns 6 and 8 undo each other; the rest are their own inverse.
  const std::vector<std::pair<int, int>> inverse = {{2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 8}, {7, 7}, {8, 6}};
  for (auto [o, back] : inverse) {
    const Image turned = apply_orientation(img, o);
    EXPECT_EQ(turned.width, o >= 5 ? 3u : 5u) << o;
    EXPECT_NE(turned.pixels, img.pixels) << o;
    EXPECT_EQ(apply_orientation(turned, back).pixels, img.pixels) << o;
  }
  // A quarter turn clockwise puts the bottom-left pixel at the top left.
  const Image q = apply_orientation(img, 6);
  EXPECT_TRUE(std::equal(q.row(0), q.row(0) + 4, img.row(2)));
}

}  // namespace
}  // namespace lumenarch::media
