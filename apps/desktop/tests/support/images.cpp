/*
 * Fills Image buffers with computed pixels and turns such buffers into encoded picture bytes, plus
 * clips made by an external ffmpeg process. The encoders return a whole file as a std::string:
 * PNG, JPEG and WebP straight from memory, TIFF and GIF through a temporary file that is read back
 * once the library has closed it, BMP and PSD byte by byte. The encoders that hand over the whole
 * pixel buffer rely on rows being packed without padding. Failures that are checked surface as
 * std::runtime_error.
 */
#include "support/images.hpp"

#include <gif_lib.h>
#include <png.h>
#include <tiffio.h>
#include <webp/encode.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "base/process.hpp"
#include "media/codec.hpp"
#include "support/test_support.hpp"

namespace lumenarch::testing::images {

Image pattern(std::uint32_t w, std::uint32_t h, PixelLayout layout) {
  Image img(w, h, layout);
  const int ch = img.channels();
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = img.row(y) + static_cast<std::size_t>(x) * ch;
      // The casts keep the low eight bits, so the ramps wrap: x = 40 gives 280, stored as 24.
      // Setting the lowest bit of x * y survives that truncation, which is what keeps alpha above
      // zero.
      const std::uint8_t v[4] = {static_cast<std::uint8_t>(x * 7), static_cast<std::uint8_t>(y * 5),
                                 static_cast<std::uint8_t>((x + y) * 3), static_cast<std::uint8_t>((x * y) | 1)};
      // The second channel of GrayAlpha is alpha, so it takes v[3] rather than the green ramp in
      // v[1].
      if (layout == PixelLayout::Gray) p[0] = v[0];
      else if (layout == PixelLayout::GrayAlpha) { p[0] = v[0]; p[1] = v[3]; }
      else for (int c = 0; c < ch; ++c) p[c] = v[c];
    }
  }
  return img;
}

Image flat(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  Image img(w, h, PixelLayout::Rgb);
  for (std::size_t i = 0; i < img.pixels.size(); i += 3) {
    img.pixels[i] = r; img.pixels[i + 1] = g; img.pixels[i + 2] = b;
  }
  return img;
}

Image scene(std::uint32_t w, std::uint32_t h, float phase) {
  Image img(w, h, PixelLayout::Rgb);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const float u = static_cast<float>(x) / static_cast<float>(w), v = static_cast<float>(y) / static_cast<float>(h);
      const float s = std::sin(u * 9.0f + phase) * std::cos(v * 7.0f - phase * 0.5f) + std::sin((u + v) * 5.0f + phase);
      // s is a product of two waves plus a third, so it lies in -2..2 and t in 0..1. Red then
      // spans 40..240, green 30..180 and blue 60..220, which fit a byte without clamping. At x = y
      // = 0 with phase 0, s is 0 and t is 0.5, giving 140, 30, 60.
      const float t = (s + 2.0f) / 4.0f;
      std::uint8_t* p = img.row(y) + static_cast<std::size_t>(x) * 3;
      p[0] = static_cast<std::uint8_t>(40 + 200 * t);
      p[1] = static_cast<std::uint8_t>(30 + 150 * (1 - t) * v);
      p[2] = static_cast<std::uint8_t>(60 + 160 * u * (1 - t));
    }
  }
  return img;
}

Image photo(std::uint32_t w, std::uint32_t h, int seed) {
  Image img(w, h, PixelLayout::Rgb);
  // Unsigned arithmetic wraps, so the same seed gives the same grain on each run. Adding 1 keeps
  // seed 0 from starting the generator at zero.
  std::uint32_t rng = 0x9E3779B9u * static_cast<std::uint32_t>(seed + 1);
  // The seed picks the wave counts and the shift: seed 7 gives fx = 4, fy = 2 and phase = 4.9.
  const float fx = 2.0f + seed % 5, fy = 1.0f + seed % 3, phase = seed * 0.7f;
  // One wave depends only on x and the other only on y, so they are tabulated once and cost w + h
  // trigonometric calls instead of w * h.
  std::vector<float> su(w), cv(h);
  for (std::uint32_t x = 0; x < w; ++x) su[x] = std::sin(fx * (float(x) / w) * 6.28f + phase);
  for (std::uint32_t y = 0; y < h; ++y) cv[y] = std::cos(fy * (float(y) / h) * 6.28f - phase);
  for (std::uint32_t y = 0; y < h; ++y) {
    std::uint8_t* row = img.row(y);
    for (std::uint32_t x = 0; x < w; ++x) {
      // The state runs on from pixel to pixel and row to row, so changing the visiting order
      // changes the picture. The grain is taken from the top bits because the low bits of such a
      // generator repeat after short periods.
      rng = rng * 1664525u + 1013904223u;
      // Four bits minus 8 give -8..7. One value is added to all three channels, so the noise
      // changes brightness rather than hue.
      const int grain = static_cast<int>((rng >> 24) & 15) - 8;
      // Splits the picture into an 8 by 8 grid of blocks and marks those whose column + row + seed
      // is a multiple of 7. With w = 64, x = 20 falls in column 2; with seed 0 that column is
      // marked in row 5. Marked blocks get inverted red and halved green, which makes the hard
      // edges.
      const bool edge = ((x * 8 / w + y * 8 / h + static_cast<std::uint32_t>(seed)) % 7) == 0;
      int r = int(128 + 100 * su[x]) + grain;
      int g = int(128 + 100 * cv[y]) + grain;
      int b = int(128 + 45 * (su[x] + cv[y])) + grain;
      if (edge) { r = 255 - r; g /= 2; }
      // With the amplitudes above, red stays within 20..235 and the clamp changes nothing; it
      // keeps larger amplitudes from wrapping around in the cast.
      row[x * 3] = static_cast<std::uint8_t>(std::clamp(r, 0, 255));
      row[x * 3 + 1] = static_cast<std::uint8_t>(std::clamp(g, 0, 255));
      row[x * 3 + 2] = static_cast<std::uint8_t>(std::clamp(b, 0, 255));
    }
  }
  return img;
}

namespace {

png_image png_header(const Image& img) {
  // Zeroing the struct leaves its opaque pointer null, as libpng's simplified API requires before
  // a write.
  png_image pi{};
  pi.version = PNG_IMAGE_VERSION;
  pi.width = img.width;
  pi.height = img.height;
  // A layout added without a case here would keep format 0, which is PNG_FORMAT_GRAY, and its
  // pixels would be read as one byte each.
  switch (img.layout) {
    case PixelLayout::Gray: pi.format = PNG_FORMAT_GRAY; break;
    case PixelLayout::GrayAlpha: pi.format = PNG_FORMAT_GA; break;
    case PixelLayout::Rgb: pi.format = PNG_FORMAT_RGB; break;
    case PixelLayout::Rgba: pi.format = PNG_FORMAT_RGBA; break;
  }
  return pi;
}

}  // namespace

std::string png(const Image& img) {
  png_image pi = png_header(img);
  png_alloc_size_t size = 0;
  // With a null buffer libpng only reports the size needed; the second call does the writing. The
  // zero row stride means packed rows.
  if (!png_image_write_to_memory(&pi, nullptr, &size, 0, img.pixels.data(), 0, nullptr)) throw std::runtime_error("png size");
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&pi, out.data(), &size, 0, img.pixels.data(), 0, nullptr)) throw std::runtime_error("png write");
  // The second call stores the number of bytes really written in size, so the string is cut to
  // that.
  out.resize(size);
  return out;
}

void write_png(const Image& img, const std::filesystem::path& p) {
  png_image pi = png_header(img);
  if (!png_image_write_to_file(&pi, p.c_str(), 0, img.pixels.data(), 0, nullptr)) {
    throw std::runtime_error("png write failed: " + std::string(pi.message) + ": " + p.string());
  }
}

std::string jpeg(const Image& img, int quality) {
  auto r = lumenarch::media::encode_jpeg(img, quality);
  if (!r) throw std::runtime_error(r.error().display());
  return *r;
}

std::string webp(const Image& img) {
  std::uint8_t* out = nullptr;
  std::size_t n = 0;
  // Anything but Rgba is read as three bytes per pixel, so img must be Rgb or Rgba.
  if (img.layout == PixelLayout::Rgba) n = WebPEncodeLosslessRGBA(img.pixels.data(), img.width, img.height, img.stride(), &out);
  else n = WebPEncodeLosslessRGB(img.pixels.data(), img.width, img.height, img.stride(), &out);
  // The string copies the bytes before WebPFree releases the encoder's buffer.
  std::string s(reinterpret_cast<char*>(out), n);
  WebPFree(out);
  return s;
}

std::string tiff(const Image& img, const std::filesystem::path& tmp) {
  TIFF* t = TIFFOpen(tmp.c_str(), "w");
  if (!t) throw std::runtime_error("tiff open");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, img.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, img.height);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, img.channels());
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // One and two channels are grey with 0 as black; three and four are RGB. The alpha channel is
  // counted in SAMPLESPERPIXEL and explained by the extra-samples tag below.
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, img.channels() >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  if (img.layout == PixelLayout::Rgba || img.layout == PixelLayout::GrayAlpha) {
    // Unassociated alpha means the colour values are not premultiplied, so they can be written as
    // they are.
    std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, extra);
  }
  for (std::uint32_t y = 0; y < img.height; ++y) TIFFWriteScanline(t, const_cast<std::uint8_t*>(img.row(y)), y, 0);
  // Closing flushes the pending data and writes the directory, so it has to come before the file
  // is read back.
  TIFFClose(t);
  return read_file(tmp);
}

std::string gif(const Image& rgb, const std::filesystem::path& tmp, int transparent, bool interlace) {
  std::vector<GifColorType> colours;
  // The palette is built in order of first appearance, scanning from the top left. `transparent`
  // refers to that order, so index 0 is the colour of the first pixel.
  std::vector<GifPixelType> idx(static_cast<std::size_t>(rgb.width) * rgb.height);
  for (std::size_t i = 0; i < idx.size(); ++i) {
    const std::uint8_t* p = rgb.pixels.data() + i * 3;
    std::size_t k = 0;
    while (k < colours.size() && !(colours[k].Red == p[0] && colours[k].Green == p[1] && colours[k].Blue == p[2])) ++k;
    if (k == colours.size()) colours.push_back(GifColorType{p[0], p[1], p[2]});
    // The 257th distinct colour gets k = 256 and stops here, before the index is narrowed to a
    // byte.
    if (k > 255) throw std::runtime_error("too many colours");
    idx[i] = static_cast<GifPixelType>(k);
  }
  while (colours.size() < 256) colours.push_back(GifColorType{0, 0, 0});
  int err = 0;
  GifFileType* g = EGifOpenFileName(tmp.c_str(), false, &err);
  if (!g) throw std::runtime_error("gif open");
  // GifMakeMapObject accepts only power-of-two sizes, hence the black padding up to 256 entries.
  ColorMapObject* map = GifMakeMapObject(256, colours.data());
  EGifPutScreenDesc(g, rgb.width, rgb.height, 8, 0, map);
  // A graphics control extension applies to the image that follows it, so it must be written
  // before the image descriptor.
  if (transparent >= 0) {
    GraphicsControlBlock gcb{};
    gcb.TransparentColor = transparent;
    gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
    GifByteType ext[4];
    const std::size_t n = EGifGCBToExtension(&gcb, ext);
    EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), ext);
  }
  EGifPutImageDesc(g, 0, 0, rgb.width, rgb.height, interlace, nullptr);
  // giflib stores lines in the order they are handed over; the interlace flag does not reorder
  // them. For a height of 10 the passes send rows 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9.
  if (interlace) {
    static const int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
      for (std::uint32_t y = start[pass]; y < rgb.height; y += step[pass])
        EGifPutLine(g, idx.data() + static_cast<std::size_t>(y) * rgb.width, rgb.width);
  } else {
    for (std::uint32_t y = 0; y < rgb.height; ++y) EGifPutLine(g, idx.data() + static_cast<std::size_t>(y) * rgb.width, rgb.width);
  }
  EGifCloseFile(g, &err);
  GifFreeMapObject(map);
  return read_file(tmp);
}

std::string bmp(const Image& img) {
  const bool alpha = img.layout == PixelLayout::Rgba;
  const int bpp = alpha ? 32 : 24;
  // Rows are padded to a multiple of four bytes: five 24-bit pixels take 15 bytes, and (120 + 31)
  // / 32 * 4 gives 16.
  const std::uint32_t stride = ((img.width * bpp + 31) / 32) * 4;
  // File header, info header and, with alpha, four 4-byte channel masks: 54 or 70 bytes, which is
  // also the offset of the pixels.
  const std::uint32_t header = 14 + 40 + (alpha ? 16 : 0);
  std::string s = "BM";
  put32(s, header + stride * img.height);
  put32(s, 0);
  put32(s, header);
  put32(s, 40);
  put32(s, img.width);
  put32(s, img.height);
  put16(s, 1);
  put16(s, bpp);
  put32(s, alpha ? 6 : 0);  // BI_ALPHABITFIELDS or BI_RGB
  put32(s, stride * img.height);
  put32(s, 2835); put32(s, 2835); put32(s, 0); put32(s, 0);
  // Masks for red, green, blue and alpha. They match the byte order B, G, R, A written below when
  // a pixel is read as a little-endian 32-bit value.
  if (alpha) { put32(s, 0x00FF0000); put32(s, 0x0000FF00); put32(s, 0x000000FF); put32(s, 0xFF000000); }
  // The test comes before the decrement, so the body sees height - 1 down to 0 and a height of 0
  // writes no rows.
  for (std::uint32_t y = img.height; y-- > 0;) {
    std::string row;
    for (std::uint32_t x = 0; x < img.width; ++x) {
      const std::uint8_t* p = img.row(y) + static_cast<std::size_t>(x) * img.channels();
      row += char(p[2]); row += char(p[1]); row += char(p[0]);
      if (alpha) row += char(p[3]);
    }
    row.resize(stride, '\0');
    s += row;
  }
  return s;
}

std::string psd(std::uint32_t w, std::uint32_t h) {
  std::string s = "8BPS";
  auto be16 = [&](std::uint16_t v) { s += char(v >> 8); s += char(v & 255); };
  // PSD fields are big-endian, unlike those of put16 and put32: 320 becomes 00 00 01 40.
  auto be32 = [&](std::uint32_t v) { for (int i = 3; i >= 0; --i) s += char((v >> (8 * i)) & 255); };
  be16(1);                       // version
  s.append(6, '\0');             // reserved
  be16(3);                       // channels
  be32(h);
  be32(w);
  be16(8);                       // depth
  be16(3);                       // RGB
  be32(0);                       // colour mode data
  be32(0);                       // image resources
  be32(0);                       // layer and mask info
  be16(0);                       // raw image data
  // One byte per sample for three planes. Widening w first keeps the product out of 32-bit
  // arithmetic.
  s.append(static_cast<std::size_t>(w) * h * 3, '\x80');
  return s;
}

void ffmpeg(std::vector<std::string> args) {
  // These go ahead of the caller's arguments. -y keeps ffmpeg from asking before it overwrites a
  // file, and the log level limits stderr to errors, which end up in the exception text.
  args.insert(args.begin(), {"-hide_banner", "-loglevel", "error", "-y"});
  auto r = lumenarch::base::process::run(lumenarch::base::process::Command("ffmpeg", args),
                                        std::chrono::seconds(120));
  if (!r || !r->status.success()) {
    throw std::runtime_error("ffmpeg failed: " + (r ? r->stderr_data : r.error().display()));
  }
}

std::filesystem::path make_clip(const std::filesystem::path& out, const std::string& size, double seconds,
                                const std::string& codec) {
  // to_string prints six decimals, so 1.5 becomes "1.500000" and yields 15 frames. yuv420p halves
  // the chroma planes, so libx264 needs an even width and height in `size`.
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=10:duration=" + std::to_string(seconds), "-c:v", codec,
          "-pix_fmt", "yuv420p", out.string()});
  return out;
}

}  // namespace lumenarch::testing::images
