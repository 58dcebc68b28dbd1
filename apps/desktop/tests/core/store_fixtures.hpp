#pragma once
// Pictures for the store tests, on top of the media tests' encoders.

#include <cmath>
#include <cstdint>
#include <string>

#include "media/media_fixtures.hpp"

namespace fx {

using lumenarch::media::Image;
using lumenarch::media::PixelLayout;

// A smooth picture with large light and dark areas, so its difference hash
// has many set bits and survives resizing and lossy re-encoding. `phase`
// shifts the pattern to make distinct pictures.
inline Image scene(std::uint32_t w, std::uint32_t h, float phase = 0) {
  Image img(w, h, PixelLayout::Rgb);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const float u = static_cast<float>(x) / static_cast<float>(w), v = static_cast<float>(y) / static_cast<float>(h);
      const float s = std::sin(u * 9.0f + phase) * std::cos(v * 7.0f - phase * 0.5f) + std::sin((u + v) * 5.0f + phase);
      const float t = (s + 2.0f) / 4.0f;
      std::uint8_t* p = img.row(y) + static_cast<std::size_t>(x) * 3;
      p[0] = static_cast<std::uint8_t>(40 + 200 * t);
      p[1] = static_cast<std::uint8_t>(30 + 150 * (1 - t) * v);
      p[2] = static_cast<std::uint8_t>(60 + 160 * u * (1 - t));
    }
  }
  return img;
}

inline Image flat(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return lumenarch::testing::media_fx::flat(w, h, r, g, b);
}
inline std::string png(const Image& img) { return lumenarch::testing::media_fx::encode_png(img); }
inline std::string jpeg(const Image& img, int q = 90) { return lumenarch::testing::media_fx::encode_jpeg(img, q); }
inline std::string webp(const Image& img) { return lumenarch::testing::media_fx::encode_webp_lossless(img); }
inline std::string bmp(const Image& img) { return lumenarch::testing::media_fx::encode_bmp(img); }

// A Photoshop file header with one empty RGB layer section: enough to be a
// PSD by its signature, nothing any of our decoders reads.
inline std::string psd(std::uint32_t w, std::uint32_t h) {
  std::string s = "8BPS";
  auto be16 = [&](std::uint16_t v) { s += char(v >> 8); s += char(v & 255); };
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
  s.append(static_cast<std::size_t>(w) * h * 3, '\x80');
  return s;
}

}  // namespace fx
