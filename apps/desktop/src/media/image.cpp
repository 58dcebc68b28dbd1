/*
 * Converts pictures between the channel layouts, resizes them by picking single source pixels, and
 * works out the size that fits a box. The conversions and the resize fill a newly allocated
 * picture and leave a const source untouched. They rely on the pixel buffer being packed and as
 * long as width, height and layout imply, since they walk it with bare pointers and check nothing
 * themselves.
 */
#include "media/image.hpp"

#include <algorithm>
#include <cmath>

namespace lumenarch::media {

Image to_rgb8(const Image& img) {
  Image out(img.width, img.height, PixelLayout::Rgb);
  const std::size_t n = static_cast<std::size_t>(img.width) * img.height;
  const std::uint8_t* s = img.pixels.data();
  std::uint8_t* d = out.pixels.data();
  switch (img.layout) {
    case PixelLayout::Rgb:
      std::copy(img.pixels.begin(), img.pixels.end(), out.pixels.begin());
      break;
    case PixelLayout::Rgba:
      for (std::size_t i = 0; i < n; ++i, s += 4, d += 3) { d[0] = s[0]; d[1] = s[1]; d[2] = s[2]; }
      break;
    case PixelLayout::Gray:
      for (std::size_t i = 0; i < n; ++i, s += 1, d += 3) d[0] = d[1] = d[2] = s[0];
      break;
    case PixelLayout::GrayAlpha:
      for (std::size_t i = 0; i < n; ++i, s += 2, d += 3) d[0] = d[1] = d[2] = s[0];
      break;
  }
  return out;
}

Image to_rgb8(Image&& img) {
  if (img.layout == PixelLayout::Rgb) return std::move(img);
  // An rvalue in another layout goes to the copying overload, since its buffer has the wrong
  // length to be reused.
  return to_rgb8(static_cast<const Image&>(img));
}

Image to_rgba8(const Image& img) {
  if (img.layout == PixelLayout::Rgba) return img;
  Image out(img.width, img.height, PixelLayout::Rgba);
  const std::size_t n = static_cast<std::size_t>(img.width) * img.height;
  const int ch = img.channels();
  const std::uint8_t* s = img.pixels.data();
  std::uint8_t* d = out.pixels.data();
  for (std::size_t i = 0; i < n; ++i, s += ch, d += 4) {
    const bool grey = img.layout == PixelLayout::Gray || img.layout == PixelLayout::GrayAlpha;
    d[0] = s[0];
    d[1] = grey ? s[0] : s[1];
    // A grey source has only one or two bytes per pixel, so s[1] and s[2] would be its alpha or
    // the next pixel.
    d[2] = grey ? s[0] : s[2];
    d[3] = img.layout == PixelLayout::GrayAlpha ? s[1] : 255;
  }
  return out;
}

Image to_luma8(const Image& img) {
  Image out(img.width, img.height, PixelLayout::Gray);
  const std::size_t n = static_cast<std::size_t>(img.width) * img.height;
  const int ch = img.channels();
  const std::uint8_t* s = img.pixels.data();
  for (std::size_t i = 0; i < n; ++i, s += ch) {
    if (img.layout == PixelLayout::Rgb || img.layout == PixelLayout::Rgba) {
      const std::uint32_t l = 2126u * s[0] + 7152u * s[1] + 722u * s[2];
      // The weights add up to 10000, so white gives exactly 255. The division truncates: pure red
      // is 542130 / 10000 = 54.
      out.pixels[i] = static_cast<std::uint8_t>(l / 10000u);
    } else {
      out.pixels[i] = s[0];
    }
  }
  return out;
}

Image resize_nearest(const Image& img, std::uint32_t w, std::uint32_t h) {
  Image out(w, h, img.layout);
  if (img.empty() || w == 0 || h == 0) return out;
  const int ch = img.channels();
  std::vector<std::uint32_t> xs(w);
  for (std::uint32_t x = 0; x < w; ++x) {
    // Integer form of (x + 0.5) * img.width / w. From 4 columns to 2 it picks 1 and 3; the result
    // stays below img.width, and 64 bits keep the product from wrapping.
    xs[x] = static_cast<std::uint32_t>(((2ull * x + 1) * img.width) / (2ull * w));
  }
  for (std::uint32_t y = 0; y < h; ++y) {
    const auto sy = static_cast<std::uint32_t>(((2ull * y + 1) * img.height) / (2ull * h));
    const std::uint8_t* srow = img.row(sy);
    std::uint8_t* drow = out.row(y);
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint8_t* p = srow + static_cast<std::size_t>(xs[x]) * ch;
      for (int c = 0; c < ch; ++c) drow[static_cast<std::size_t>(x) * ch + c] = p[c];
    }
  }
  return out;
}

Size fit_in_box(std::uint32_t w, std::uint32_t h, std::uint32_t bw, std::uint32_t bh) {
  if (w == 0 || h == 0) return {w, h};
  // The tighter side decides: 4000 x 3000 into 1000 x 1000 takes 0.25, not 0.333, and gives 1000 x
  // 750.
  const double ratio = std::min(static_cast<double>(bw) / w, static_cast<double>(bh) / h);
  const auto side = [&](std::uint32_t s) {
    const double v = std::round(static_cast<double>(s) * ratio);
    return static_cast<std::uint32_t>(std::max(1.0, v));
  };
  return {side(w), side(h)};
}

}  // namespace lumenarch::media
