/*
 * Checks picture decoding against pixels known in advance. Test pictures are encoded by the
 * fixtures, by libjpeg or byte by byte, then go through format detection, size reading and full
 * decoding, mostly by way of files in a temporary folder. Sizes must be readable even from files
 * whose full decode is refused for memory. The second half encodes JPEGs of several kinds and
 * holds nearest sampling to the result of decoding the whole picture and resizing it. <cstdio> has
 * to come before jpeglib.h, whose declarations use FILE and size_t.
 */
#include <zlib.h>

#include <cstdio>

#include <jpeglib.h>

#include <functional>

#include <gtest/gtest.h>

#include "media/codec.hpp"
#include "support/images.hpp"
#include "support/test_support.hpp"

namespace lumenarch::media {
namespace {

namespace fx = lumenarch::testing::images;
using testing::TempDir;

// The span only borrows the string's bytes, so the string must outlive it and stay unchanged.
std::span<const std::uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Averages the difference per channel byte after bringing both pictures to RGB, so their layouts
// may differ. Both need the same non-zero size, because the bytes of `a` set both the loop and the
// divisor. Differences of 0, 3 and 6 give 3.
double mean_abs_diff(const Image& a, const Image& b) {
  const Image ra = to_rgb8(a), rb = to_rgb8(b);
  double sum = 0;
  for (std::size_t i = 0; i < ra.pixels.size(); ++i) sum += std::abs(int(ra.pixels[i]) - int(rb.pixels[i]));
  return sum / ra.pixels.size();
}

// Few colours, so GIF can hold them exactly.
Image quantised(std::uint32_t w, std::uint32_t h) {
  Image img(w, h, PixelLayout::Rgb);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = img.row(y) + x * 3;
      // Red and green each take the values 0, 60, 120 and 180, which makes 16 colours in all, well
      // under the 256 a GIF palette holds.
      p[0] = static_cast<std::uint8_t>((x % 4) * 60);
      p[1] = static_cast<std::uint8_t>((y % 4) * 60);
      p[2] = 200;
    }
  return img;
}

// Expects three bytes per pixel in `rgb` and gives every pixel the same alpha.
Image with_alpha(const Image& rgb, std::uint8_t alpha) {
  Image out(rgb.width, rgb.height, PixelLayout::Rgba);
  for (std::size_t i = 0, n = std::size_t(rgb.width) * rgb.height; i < n; ++i) {
    for (int c = 0; c < 3; ++c) out.pixels[i * 4 + c] = rgb.pixels[i * 3 + c];
    out.pixels[i * 4 + 3] = alpha;
  }
  return out;
}

// An 8-bit palette BMP (4 x 2) whose rows are RLE8-compressed.
std::string rle8_bmp() {
  std::string pal;
  const std::uint8_t colours[3][3] = {{10, 20, 30}, {200, 100, 50}, {0, 255, 0}};
  // BMP palettes store blue, green, red and a spare byte, so {10, 20, 30} is written as 30, 20,
  // 10, 0.
  for (auto& c : colours) { pal += char(c[2]); pal += char(c[1]); pal += char(c[0]); pal += '\0'; }
  // bottom row: 4 x index 1; top row: absolute run 0,2,1 then 1 x index 2; end.
  const std::string data = std::string("\x04\x01\x00\x00", 4) + std::string("\x00\x03\x00\x02\x01\x00", 6) +
                           std::string("\x01\x02\x00\x01", 4);
  std::string s = "BM";
  // The pixel data starts after the 14-byte file header, the 40-byte info header and three palette
  // entries of 4 bytes, at 66. With 14 bytes of data the file is 80 bytes long.
  const std::uint32_t off = 14 + 40 + static_cast<std::uint32_t>(pal.size());
  fx::put32(s, off + data.size()); fx::put32(s, 0); fx::put32(s, off);
  fx::put32(s, 40); fx::put32(s, 4); fx::put32(s, 2); fx::put16(s, 1); fx::put16(s, 8);
  // The leading 1 selects RLE8, and the later 3 says how many palette entries are present. Without
  // that count a reader would expect 256 of them.
  fx::put32(s, 1); fx::put32(s, data.size()); fx::put32(s, 0); fx::put32(s, 0); fx::put32(s, 3); fx::put32(s, 0);
  return s + pal + data;
}

TEST(Codec, DecodesEveryFormat) {
  TempDir tmp;
  const Image rgb = fx::pattern(37, 23, PixelLayout::Rgb);
  const Image rgba = fx::pattern(37, 23, PixelLayout::Rgba);
  const Image grey = fx::pattern(37, 23, PixelLayout::Gray);
  const Image ga = fx::pattern(37, 23, PixelLayout::GrayAlpha);
  const Image q = quantised(37, 23);
  Image q_transparent = with_alpha(q, 255);
  for (std::size_t i = 0; i < std::size_t(q.width) * q.height; ++i)
    if (q.pixels[i * 3] == 0 && q.pixels[i * 3 + 1] == 0) {
      // Where x and y are both multiples of 4, the colour is (0, 0, 200). Those pixels are
      // expected as four zeros, so the blue must go along with the alpha.
      q_transparent.pixels[i * 4] = q_transparent.pixels[i * 4 + 1] = q_transparent.pixels[i * 4 + 2] = 0;
      q_transparent.pixels[i * 4 + 3] = 0;
    }
  Image rle(4, 2, PixelLayout::Rgb);
  // Pixels run from the top row down, although the file stores the bottom row first: indices 0, 2,
  // 1, 2, then four times index 1.
  const std::uint8_t rle_px[] = {10, 20, 30, 0, 255, 0, 200, 100, 50, 0, 255, 0,
                                 200, 100, 50, 200, 100, 50, 200, 100, 50, 200, 100, 50};
  rle.pixels.assign(std::begin(rle_px), std::end(rle_px));

  struct Case {
    const char* name;
    ImageFormat format;
    // Runs inside the loop, under the trace that names the case. The lambdas hold references to
    // the pictures and the folder above, which outlive the table.
    std::function<std::string()> make;
    Image expected;
    double tolerance;  // mean absolute difference allowed; 0 = exact
  };
  // A GIF is expected as RGBA even when nothing in it is transparent, while PNG keeps its grey
  // layouts. Only JPEG gets a tolerance, because it is lossy.
  const Case cases[] = {
      {"png rgb", ImageFormat::Png, [&] { return fx::png(rgb); }, rgb, 0},
      {"png rgba", ImageFormat::Png, [&] { return fx::png(rgba); }, rgba, 0},
      {"png grey", ImageFormat::Png, [&] { return fx::png(grey); }, grey, 0},
      {"png grey+alpha", ImageFormat::Png, [&] { return fx::png(ga); }, ga, 0},
      {"jpeg rgb", ImageFormat::Jpeg, [&] { return fx::jpeg(rgb, 95); }, rgb, 4},
      {"webp rgb", ImageFormat::WebP, [&] { return fx::webp(rgb); }, rgb, 0},
      {"webp rgba", ImageFormat::WebP, [&] { return fx::webp(rgba); }, rgba, 0},
      {"tiff rgb", ImageFormat::Tiff, [&] { return fx::tiff(rgb, tmp / "a.tif"); }, rgb, 0},
      {"tiff rgba", ImageFormat::Tiff, [&] { return fx::tiff(rgba, tmp / "b.tif"); }, rgba, 0},
      {"gif", ImageFormat::Gif, [&] { return fx::gif(q, tmp / "a.gif"); }, with_alpha(q, 255), 0},
      {"gif interlaced", ImageFormat::Gif, [&] { return fx::gif(q, tmp / "b.gif", -1, true); }, with_alpha(q, 255), 0},
      {"gif transparent", ImageFormat::Gif, [&] { return fx::gif(q, tmp / "c.gif", 0); }, q_transparent, 0},
      {"bmp 24", ImageFormat::Bmp, [&] { return fx::bmp(rgb); }, rgb, 0},
      {"bmp 32 alpha", ImageFormat::Bmp, [&] { return fx::bmp(rgba); }, rgba, 0},
      {"bmp rle8", ImageFormat::Bmp, [&] { return rle8_bmp(); }, rle, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = c.make();
    EXPECT_EQ(detect_format(span_of(bytes)), c.format);
    // The name has no picture extension, so the format has to be found from the content.
    const auto path = tmp / (std::string("f-") + c.name);
    testing::write_file(path, bytes);
    auto dims = read_dimensions(path);
    ASSERT_TRUE(dims) << dims.error().display();
    EXPECT_EQ(*dims, (Dimensions{c.expected.width, c.expected.height}));
    auto img = decode_file(path);
    ASSERT_TRUE(img) << img.error().display();
    EXPECT_EQ(img->width, c.expected.width);
    EXPECT_EQ(img->height, c.expected.height);
    if (c.tolerance == 0) {
      EXPECT_EQ(img->layout, c.expected.layout);
      EXPECT_EQ(img->pixels, c.expected.pixels);
    } else {
      EXPECT_LT(mean_abs_diff(*img, c.expected), c.tolerance);
    }
  }
}

TEST(Codec, Rgb8DropsAlphaWithoutBlending) {
  Image rgba(2, 1, PixelLayout::Rgba);
  // The first pixel is fully transparent, yet its colour must come through unchanged; blending
  // would have altered it. The grey 77 below is repeated for all three channels in the same way.
  rgba.pixels = {10, 200, 30, 0, 1, 2, 3, 128};
  EXPECT_EQ(to_rgb8(rgba).pixels, (std::vector<std::uint8_t>{10, 200, 30, 1, 2, 3}));
  Image ga(1, 1, PixelLayout::GrayAlpha);
  ga.pixels = {77, 0};
  EXPECT_EQ(to_rgb8(ga).pixels, (std::vector<std::uint8_t>{77, 77, 77}));
}

TEST(Codec, ExifOrientationIsNotApplied) {
  const std::string jpeg = fx::jpeg(fx::pattern(40, 20, PixelLayout::Rgb), 95);
  // APP1 Exif with Orientation = 6 (rotate 90) right after SOI.
  std::string tiff = std::string("II*\0\x08\0\0\0", 8);
  fx::put16(tiff, 1);
  // One directory entry: the orientation tag, type 3 (a 16-bit number), count 1, value 6, then two
  // bytes of padding to fill the 4-byte value field.
  fx::put16(tiff, 0x0112); fx::put16(tiff, 3); fx::put32(tiff, 1); fx::put16(tiff, 6); fx::put16(tiff, 0);
  fx::put32(tiff, 0);
  const std::string payload = std::string("Exif\0\0", 6) + tiff;
  std::string app1 = "\xFF\xE1";
  // A JPEG segment length is big-endian and counts its own two bytes. The payload is 6 + 26 = 32
  // bytes, so 34 is written as 00 22.
  app1 += char((payload.size() + 2) >> 8);
  app1 += char((payload.size() + 2) & 255);
  const std::string with_exif = jpeg.substr(0, 2) + app1 + payload + jpeg.substr(2);
  auto img = decode(span_of(with_exif));
  ASSERT_TRUE(img) << img.error().display();
  // Applying the rotation would have given 20 x 40.
  EXPECT_EQ(img->width, 40u);
  EXPECT_EQ(img->height, 20u);
}

TEST(Codec, JpegSizeFoundBehindLargeMetadata) {
  TempDir tmp;
  const std::string jpeg = fx::jpeg(fx::pattern(33, 17, PixelLayout::Rgb), 95);
  std::string segments;
  // 0xFFFF is the largest segment length and includes its own two bytes, leaving 65533 of filler.
  // Three such segments put 196611 bytes ahead of the real tables, so the frame header cannot be
  // found by reading only a short start of the file.
  for (int i = 0; i < 3; ++i) segments += std::string("\xFF\xE2\xFF\xFF", 4) + std::string(65533, 'x');
  testing::write_file(tmp / "big.jpg", jpeg.substr(0, 2) + segments + jpeg.substr(2));
  auto dims = read_dimensions(tmp / "big.jpg");
  ASSERT_TRUE(dims) << dims.error().display();
  EXPECT_EQ(*dims, (Dimensions{33, 17}));
}

// The length counts only the data, while the checksum covers type and data but not the length.
// Both are big-endian. An empty chunk such as IEND still has a checksum, over its type alone.
std::string png_chunk(const std::string& type, const std::string& data) {
  std::string s;
  for (int i = 3; i >= 0; --i) s += char((data.size() >> (8 * i)) & 255);
  const std::string body = type + data;
  s += body;
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size());
  for (int i = 3; i >= 0; --i) s += char((crc >> (8 * i)) & 255);
  return s;
}

// Big-endian, as PNG wants it: 20000 is 0x4E20 and becomes 00 00 4E 20.
std::string be32s(std::uint32_t v) {
  std::string s;
  for (int i = 3; i >= 0; --i) s += char((v >> (8 * i)) & 255);
  return s;
}

TEST(Codec, RefusesPicturesAboveTheMemoryLimit) {
  TempDir tmp;
  // PNG: 20000 x 20000 RGBA = 1.6 GB.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) +
                          png_chunk("IHDR", be32s(20000) + be32s(20000) + std::string("\x08\x06\0\0\0", 5)) +
                          png_chunk("IDAT", "x") + png_chunk("IEND", "");
  // JPEG: a real file with its frame header patched to 60000 x 60000.
  std::string jpeg = fx::jpeg(fx::pattern(8, 8, PixelLayout::Rgb), 95);
  // In the frame header the marker takes 2 bytes, the length 2 and the precision 1, so height sits
  // at +5 and width at +7. 60000 is 0xEA60, high byte first.
  const auto sof = jpeg.find("\xFF\xC0");
  for (std::size_t off : {sof + 5, sof + 7}) { jpeg[off] = char(0xEA); jpeg[off + 1] = char(0x60); }
  // GIF: logical screen and frame of 60000 x 60000.
  std::string gif = "GIF89a";
  fx::put16(gif, 60000); fx::put16(gif, 60000);
  gif += std::string("\x80\0\0", 3) + std::string(6, '\0');
  gif += ',';
  fx::put16(gif, 0); fx::put16(gif, 0); fx::put16(gif, 60000); fx::put16(gif, 60000);
  gif += std::string("\0\x02\x02\x4c\x01\0;", 7);
  // BMP: 20000 x 20000 at 24 bits with no pixel data at all.
  std::string bmp = "BM";
  // 54 is both the file size and the pixel offset, 14 + 40, so the file ends where its pixels
  // would begin.
  fx::put32(bmp, 54); fx::put32(bmp, 0); fx::put32(bmp, 54);
  fx::put32(bmp, 40); fx::put32(bmp, 20000); fx::put32(bmp, 20000); fx::put16(bmp, 1); fx::put16(bmp, 24);
  for (int i = 0; i < 6; ++i) fx::put32(bmp, 0);
  // WebP: a lossless header of 16383 x 16383.
  std::string vp8l = "\x2f";
  // Lossless WebP stores width and height less one, in 14 bits each, so 16382 stands for 16383.
  const std::uint32_t bits = 16382u | (16382u << 14);
  fx::put32(vp8l, bits);
  vp8l += std::string(3, '\0');
  std::string webp = "RIFF";
  // The RIFF size counts what follows it: 4 bytes for "WEBP", 8 for the chunk header and the
  // 8-byte payload, 20 in all.
  fx::put32(webp, 4 + 8 + static_cast<std::uint32_t>(vp8l.size()));
  webp += "WEBPVP8L";
  fx::put32(webp, static_cast<std::uint32_t>(vp8l.size()));
  webp += vp8l;

  struct Case { const char* name; std::string bytes; Dimensions dims; };
  const Case cases[] = {
      {"png", png, {20000, 20000}},
      {"jpeg", jpeg, {60000, 60000}},
      {"gif", gif, {60000, 60000}},
      {"bmp", bmp, {20000, 20000}},
      {"webp", webp, {16383, 16383}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(tmp / c.name, c.bytes);
    // Reading the size must still work on these files; only decoding the pixels is refused.
    auto dims = read_dimensions(tmp / c.name);
    ASSERT_TRUE(dims) << dims.error().display();
    EXPECT_EQ(*dims, c.dims);
    auto img = decode_file(tmp / c.name);
    ASSERT_FALSE(img);
    EXPECT_TRUE(img.error().is(AppError::Kind::Media));
    // With a start position of 0, `rfind` can match only at the beginning, which makes this a
    // prefix test.
    EXPECT_EQ(img.error().message().rfind("Memory limit exceeded", 0), 0u) << img.error().message();
  }
}

TEST(Codec, FailuresOfUnknownAndBrokenContent) {
  TempDir tmp;
  const std::string png = fx::png(fx::pattern(30, 30, PixelLayout::Rgb));
  struct Case { const char* name; std::string bytes; std::string message_start; };
  // Unrecognised content and a recognised but unsupported format must give different messages. The
  // AVIF literal is split after \x1c because the f of "ftyp" is a hex digit and would be read as
  // part of the escape.
  const Case cases[] = {
      {"text", "just some text", "The image format could not be determined"},
      {"truncated png", png.substr(0, png.size() / 2), "Format error decoding Png"},
      {"avif", std::string("\0\0\0\x1c" "ftypavif", 12) + std::string(20, '\0'), "The image format Avif is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto img = decode(span_of(c.bytes));
    ASSERT_FALSE(img);
    EXPECT_TRUE(img.error().is(AppError::Kind::Media));
    EXPECT_EQ(img.error().message().rfind(c.message_start, 0), 0u) << img.error().message();
  }
  // A file that cannot be opened is an Io error, unlike bad content, which is a Media error.
  auto missing = decode_file(tmp / "missing.png");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(AppError::Kind::Io));
}

}  // namespace
}  // namespace lumenarch::media

namespace lumenarch::media {
namespace {

// JPEG files of the kinds a camera or an editor writes, encoded here so the
// test controls colour space and scan order.
struct JpegKind {
  const char* name;
  std::uint32_t width, height;
  // Describes the samples handed to libjpeg, which picks the stored colour space from it: RGB
  // becomes YCbCr, while grey and CMYK stay as they are.
  J_COLOR_SPACE space;
  bool progressive;
};

std::string encode_kind(const JpegKind& k) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // libjpeg allocates the buffer and may replace it as it grows. It stays ours to free, and `buf`
  // and `size` are final only after jpeg_finish_compress.
  jpeg_mem_dest(&cinfo, &buf, &size);
  const int ch = k.space == JCS_GRAYSCALE ? 1 : (k.space == JCS_CMYK ? 4 : 3);
  cinfo.image_width = k.width;
  cinfo.image_height = k.height;
  cinfo.input_components = ch;
  cinfo.in_color_space = k.space;
  // Has to follow the input colour space, which it reads, and come before quality and progression,
  // which would otherwise be overwritten by the defaults.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  if (k.progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<std::uint8_t> line(static_cast<std::size_t>(k.width) * ch);
  // jpeg_write_scanlines advances next_scanline, and that is what ends this loop.
  while (cinfo.next_scanline < k.height) {
    const std::uint32_t y = cinfo.next_scanline;
    // Neighbouring pixels and channels get clearly different values, so a sample taken from the
    // wrong place shows. For x = y = c = 1 the sum is 7 + 13 + 50 + 1 = 71.
    for (std::uint32_t x = 0; x < k.width; ++x)
      for (int c = 0; c < ch; ++c)
        line[x * ch + c] = static_cast<std::uint8_t>((x * 7 + y * 13 + c * 50 + (x * y) % 31) % 256);
    JSAMPROW row = line.data();
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string out(reinterpret_cast<const char*>(buf), size);
  std::free(buf);
  return out;
}

TEST(Codec, NearestSamplesEqualThoseOfTheWholePicture) {
  // Most sizes are not multiples of the 8- or 16-pixel blocks, so the edges are covered too. The 5
  // x 3 picture is smaller than the larger sample grids, so pixels must be repeated.
  const JpegKind kinds[] = {
      {"colour 4:2:0", 403, 301, JCS_RGB, false},
      {"progressive colour", 331, 257, JCS_RGB, true},
      {"grey", 250, 190, JCS_GRAYSCALE, false},
      {"CMYK with an Adobe marker", 170, 130, JCS_CMYK, false},
      {"smaller than the samples", 5, 3, JCS_RGB, false},
  };
  const Dimensions sizes[] = {{9, 8}, {80, 80}, {1, 1}};
  TempDir dir;
  for (const JpegKind& k : kinds) {
    SCOPED_TRACE(k.name);
    const auto path = dir.path() / "picture.jpg";
    testing::write_file(path, encode_kind(k));
    // Stays empty unless the callback runs, which tells a missed call from a wrong size.
    std::optional<Dimensions> told;
    std::uint64_t work = 0;
    auto sampled = decode_file_nearest(path, sizes, [&](Dimensions full, std::uint64_t w) {
      told = full;
      work = w;
    });
    ASSERT_TRUE(sampled) << sampled.error().display();
    auto whole = decode_file(path);
    ASSERT_TRUE(whole);
    EXPECT_EQ(sampled->full, (Dimensions{k.width, k.height}));
    ASSERT_TRUE(told.has_value());
    EXPECT_EQ(*told, sampled->full);
    // Only a progressive file keeps its coefficients while it decodes.
    EXPECT_EQ(work > 0, k.progressive);
    ASSERT_EQ(sampled->images.size(), std::size(sizes));
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
      // The whole decode, resized, is the reference. Samples must match it byte for byte, so a
      // shortcut that decodes less must not change a single pixel.
      const Image expected = resize_nearest(*whole, sizes[i].width, sizes[i].height);
      EXPECT_EQ(sampled->images[i].layout, expected.layout) << i;
      EXPECT_EQ(sampled->images[i].width, expected.width) << i;
      EXPECT_EQ(sampled->images[i].pixels, expected.pixels) << i;
    }
  }
}

TEST(Codec, NearestSamplesOfABrokenJpegFailAsItsDecodeDoes) {
  TempDir dir;
  const auto path = dir.path() / "broken.jpg";
  // Cut inside its tables, before the frame header.
  testing::write_file(path, encode_kind({"colour", 64, 64, JCS_RGB, false}).substr(0, 120));
  const Dimensions sizes[] = {{9, 8}};
  auto sampled = decode_file_nearest(path, sizes, [](Dimensions, std::uint64_t) {});
  auto whole = decode_file(path);
  ASSERT_FALSE(whole);
  ASSERT_FALSE(sampled);
  // Both routes must report the same text, so a caller cannot tell from the error which one was
  // taken.
  EXPECT_EQ(sampled.error().display(), whole.error().display());
}

}  // namespace
}  // namespace lumenarch::media
