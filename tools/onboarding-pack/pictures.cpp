#include "pictures.hpp"

#include <algorithm>
#include <cstdlib>

namespace lumenarch::tools::onboarding {

namespace {

using media::Image;

void put(Image& img, std::uint32_t x, std::uint32_t y, Rgb c) {
  std::uint8_t* p = img.row(y) + static_cast<std::size_t>(x) * 3;
  p[0] = c.r;
  p[1] = c.g;
  p[2] = c.b;
}

Rgb mix(Rgb a, Rgb b, int t, int scale) {
  auto m = [&](int x, int y) { return static_cast<std::uint8_t>((x * (scale - t) + y * t) / scale); };
  return {m(a.r, b.r), m(a.g, b.g), m(a.b, b.b)};
}

// A triangle wave of period p and amplitude a at x: 0..a..0.
int tri(int x, int p, int a) {
  const int m = ((x % p) + p) % p;
  const int half = p / 2;
  return (m < half ? m : p - m) * a / half;
}

bool in_disc(int x, int y, int cx, int cy, int r) { return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r; }

void landscape(Image& img, const PictureSpec& s) {
  const int w = static_cast<int>(s.width), h = static_cast<int>(s.height);
  const int sun_x = w * static_cast<int>(20 + s.seed * 13 % 60) / 100, sun_y = h * 28 / 100, sun_r = h / 9 + 2;
  const int far_p = w / 2 + static_cast<int>(s.seed % 5) * 9, near_p = w / 3 + static_cast<int>(s.seed % 3) * 7;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      Rgb c = mix(s.palette[0], s.palette[1], y, h);
      if (in_disc(x, y, sun_x, sun_y, sun_r)) c = s.palette[2];
      const int far = h * 45 / 100 + tri(x + static_cast<int>(s.seed) * 11, far_p, h / 6) - h / 12;
      if (y >= far) c = mix(s.palette[3], s.palette[1], std::min(y - far, 12), 40);
      const int near = h * 68 / 100 + tri(x + static_cast<int>(s.seed) * 5, near_p, h / 10);
      if (y >= near) c = mix(s.palette[4], s.palette[3], std::min(y - near, 20), 60);
      put(img, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), c);
    }
  }
}

void still_life(Image& img, const PictureSpec& s) {
  const int w = static_cast<int>(s.width), h = static_cast<int>(s.height);
  const int table = h * 62 / 100;
  const int cx = w * static_cast<int>(40 + s.seed * 7 % 20) / 100, body_r = std::min(w, h) / 5;
  const int body_y = table - body_r + 4, neck_w = body_r / 3, neck_top = body_y - body_r - h / 8;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      Rgb c = y < table ? mix(s.palette[0], s.palette[3], x, w * 3) : mix(s.palette[1], s.palette[3], y - table, h);
      const bool body = in_disc(x, y, cx, body_y, body_r);
      const bool neck = std::abs(x - cx) <= neck_w && y >= neck_top && y <= body_y;
      if (body || neck) {
        c = x < cx + body_r / 3 ? s.palette[2] : mix(s.palette[2], s.palette[3], 1, 2);
        if (in_disc(x, y, cx - body_r / 3, body_y - body_r / 3, body_r / 5)) c = s.palette[4];
      } else if (y >= table && y < table + h / 14 && std::abs(x - cx - body_r / 2) < body_r + 6) {
        c = mix(c, s.palette[3], 1, 2);  // the shadow on the table
      }
      put(img, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), c);
    }
  }
}

void poster(Image& img, const PictureSpec& s) {
  const int w = static_cast<int>(s.width), h = static_cast<int>(s.height);
  const int cx = w / 2 + static_cast<int>(s.seed % 7) * w / 40 - w / 10, cy = h * 45 / 100, r = std::min(w, h) * 3 / 10;
  const int band_top = h * 12 / 100, band_bottom = band_top + h / 9;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      Rgb c = mix(s.palette[0], s.palette[4], y, h * 4);
      if (((x + y + static_cast<int>(s.seed) * 3) / 14) % 5 == 0) c = mix(c, s.palette[4], 1, 2);
      if (in_disc(x, y, cx, cy, r)) c = s.palette[2];
      if (in_disc(x, y, cx + r / 2, cy + r / 3, r / 2)) c = s.palette[3];
      if (y >= band_top && y < band_bottom && x > w / 10 && x < w * 9 / 10) c = s.palette[1];
      if (y > h * 80 / 100 && y < h * 86 / 100 && x > w / 5 && x < w * 4 / 5) c = s.palette[1];
      put(img, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), c);
    }
  }
}

// Nested frames of common aspect ratios, centred: 16:9 (the picture), 4:3, 1:1.
void frames(Image& img, const PictureSpec& s) {
  const int w = static_cast<int>(s.width), h = static_cast<int>(s.height);
  struct Box { int x0, y0, x1, y1; Rgb c; };
  const int inner_h = h - 16;
  const Box boxes[] = {
      {4, 4, w - 5, h - 5, s.palette[1]},
      {w / 2 - inner_h * 2 / 3, 8, w / 2 + inner_h * 2 / 3, h - 9, s.palette[2]},
      {w / 2 - inner_h / 2 + 6, 14, w / 2 + inner_h / 2 - 6, h - 15, s.palette[3]},
  };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      Rgb c = s.palette[0];
      for (const Box& b : boxes) {
        const bool inside = x >= b.x0 && x <= b.x1 && y >= b.y0 && y <= b.y1;
        const bool edge = inside && (x - b.x0 < 3 || b.x1 - x < 3 || y - b.y0 < 3 || b.y1 - y < 3);
        if (edge) c = b.c;
      }
      // A ruler of ticks along the bottom edge.
      if (y > h - 14 && y < h - 8 && x % 16 < 2) c = s.palette[4];
      if (in_disc(x, y, w / 2, h / 2, 5)) c = s.palette[4];
      put(img, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), c);
    }
  }
}

}  // namespace

media::Image draw(const PictureSpec& spec) {
  Image img(spec.width, spec.height, media::PixelLayout::Rgb);
  switch (spec.scene) {
    case Scene::Landscape: landscape(img, spec); break;
    case Scene::StillLife: still_life(img, spec); break;
    case Scene::Poster: poster(img, spec); break;
    case Scene::Frames: frames(img, spec); break;
  }
  return img;
}

}  // namespace lumenarch::tools::onboarding
