#pragma once
// A decoded picture: 8 bits per channel, rows packed top to bottom. The
// layout is whatever the file held (grey, grey + alpha, RGB, RGBA); callers
// that need RGB convert with to_rgb8, which drops alpha without blending.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumenarch::media {

enum class PixelLayout : std::uint8_t { Gray, GrayAlpha, Rgb, Rgba };

constexpr int channel_count(PixelLayout l) {
  switch (l) {
    case PixelLayout::Gray: return 1;
    case PixelLayout::GrayAlpha: return 2;
    case PixelLayout::Rgb: return 3;
    case PixelLayout::Rgba: return 4;
  }
  return 0;
}

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelLayout layout = PixelLayout::Rgb;
  std::vector<std::uint8_t> pixels;

  Image() = default;
  Image(std::uint32_t w, std::uint32_t h, PixelLayout l)
      : width(w), height(h), layout(l),
        pixels(static_cast<std::size_t>(w) * h * channel_count(l)) {}

  int channels() const { return channel_count(layout); }
  bool empty() const { return width == 0 || height == 0; }
  std::size_t stride() const { return static_cast<std::size_t>(width) * channels(); }
  std::uint8_t* row(std::uint32_t y) { return pixels.data() + y * stride(); }
  const std::uint8_t* row(std::uint32_t y) const { return pixels.data() + y * stride(); }
};

// 8-bit RGB: grey is repeated into the three channels, alpha is dropped (the
// colour stored under a transparent pixel stays as it is).
Image to_rgb8(const Image& img);
// Moves when the picture already is RGB.
Image to_rgb8(Image&& img);

// 8-bit luma, (2126 R + 7152 G + 722 B) / 10000 in integers; alpha dropped.
Image to_luma8(const Image& img);

// Resizes to exactly w x h (aspect ratio not kept), sampling the source pixel
// under each target pixel's centre. Keeps the layout.
Image resize_nearest(const Image& img, std::uint32_t w, std::uint32_t h);

// Resizes to exactly w x h with the separable three-lobe Lanczos filter
// (support 3 source pixels, widened by the reduction factor when shrinking,
// weights normalised to sum 1). Every channel, alpha included, is filtered
// alike. Keeps the layout.
Image resize_lanczos3(const Image& img, std::uint32_t w, std::uint32_t h);

// The same with the Catmull-Rom cubic (support 2 source pixels, widened
// when shrinking).
Image resize_catmull_rom(const Image& img, std::uint32_t w, std::uint32_t h);

// Resizes to exactly w x h by averaging: each target pixel is the mean of
// the source area under it, partly covered pixels weighted by their share
// (an enlargement blends the one or two pixels under each target pixel).
// Every channel, alpha included, alike. Keeps the layout.
Image resize_area(const Image& img, std::uint32_t w, std::uint32_t h);

// The size an aspect-preserving resize into a box of bw x bh gives: ratio =
// min(bw / w, bh / h) in double precision, each side rounded, at least 1.
struct Size { std::uint32_t width = 0, height = 0; };
Size fit_in_box(std::uint32_t w, std::uint32_t h, std::uint32_t bw, std::uint32_t bh);

}  // namespace lumenarch::media
