/*
 * Paints the sample pictures pixel by pixel in integer arithmetic, so the same input gives the
 * same pixels. draw hands a PictureSpec to one of four scene painters, which take size, palette
 * and seed from it; draw_hair_care and draw_blue_palette are fixed compositions with their own
 * coordinates and colours. The painters scan rows and columns, work out one colour per pixel by
 * testing shapes from back to front, and store it with put. A later test paints over an earlier
 * one, so the order of the tests is the depth order of the picture. The helpers for shapes and
 * blending keep no state.
 */
#include "pictures.hpp"

#include <algorithm>
#include <cstdlib>

namespace lumenarch::tools::onboarding {

namespace {

using media::Image;

// Writes three bytes per pixel, so the image must have the RGB layout. Coordinates are not checked
// here; the painters keep them inside the image through their loops.
void put(Image& img, std::uint32_t x, std::uint32_t y, Rgb c) {
  std::uint8_t* p = img.row(y) + static_cast<std::size_t>(x) * 3;
  p[0] = c.r;
  p[1] = c.g;
  p[2] = c.b;
}

// Blends from a at t = 0 to b at t = scale, rounding down: 26 and 242 at 1 of 2 give 134. scale
// must not be 0. A t outside the range extrapolates, and a result beyond 0 to 255 would wrap in
// the cast to a byte.
Rgb mix(Rgb a, Rgb b, int t, int scale) {
  auto m = [&](int x, int y) { return static_cast<std::uint8_t>((x * (scale - t) + y * t) / scale); };
  return {m(a.r, b.r), m(a.g, b.g), m(a.b, b.b)};
}

// A triangle wave of period p and amplitude a at x: 0..a..0.
int tri(int x, int p, int a) {
  // The second remainder brings negative x into 0..p-1 as well. With p = 96 and a = 20, positions
  // 24 and 72 both give 24 * 20 / 48 = 10. p has to be at least 2, or half would be 0.
  const int m = ((x % p) + p) % p;
  const int half = p / 2;
  return (m < half ? m : p - m) * a / half;
}

// Compares squared distances, which avoids a root; points exactly on the circle count as inside.
bool in_disc(int x, int y, int cx, int cy, int r) { return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r; }

// Sky gradient, sun, far ridge, near ridge, in that order, so the ridges can hide the sun. The
// seed moves the sun and shifts and stretches the ridges.
void landscape(Image& img, const PictureSpec& s) {
  const int w = static_cast<int>(s.width), h = static_cast<int>(s.height);
  // The sun stays between 20 and 79 percent of the width. Seed 1 at 192 x 128 gives 33 percent, so
  // its centre is (63, 35) and its radius 16.
  const int sun_x = w * static_cast<int>(20 + s.seed * 13 % 60) / 100, sun_y = h * 28 / 100, sun_r = h / 9 + 2;
  const int far_p = w / 2 + static_cast<int>(s.seed % 5) * 9, near_p = w / 3 + static_cast<int>(s.seed % 3) * 7;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      Rgb c = mix(s.palette[0], s.palette[1], y, h);
      if (in_disc(x, y, sun_x, sun_y, sun_r)) c = s.palette[2];
      // y grows downwards, so the crests lie where the wave is 0. At a height of 128 the far line
      // moves between 47 and 68 and the near one between 87 and 99, which keeps a strip of the far
      // ridge visible.
      const int far = h * 45 / 100 + tri(x + static_cast<int>(s.seed) * 11, far_p, h / 6) - h / 12;
      // The tint changes over the first 12 rows below the crest and then stays at 12/40. The near
      // ridge does the same over 20 rows, up to a third.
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
  // The seed places the vase between 40 and 59 percent of the width. For seed 12 at 160 x 160, cx
  // is 70 and the body radius 32.
  const int cx = w * static_cast<int>(40 + s.seed * 7 % 20) / 100, body_r = std::min(w, h) / 5;
  // The + 4 lets the body reach 4 pixels below the table line, so that the vase stands on the
  // table and not behind its edge.
  const int body_y = table - body_r + 4, neck_w = body_r / 3, neck_top = body_y - body_r - h / 8;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      Rgb c = y < table ? mix(s.palette[0], s.palette[3], x, w * 3) : mix(s.palette[1], s.palette[3], y - table, h);
      const bool body = in_disc(x, y, cx, body_y, body_r);
      const bool neck = std::abs(x - cx) <= neck_w && y >= neck_top && y <= body_y;
      if (body || neck) {
        // The right part of the vase is half blended with the darker tone to suggest light from
        // the left, and the small highlight disc sits up and left of the centre to match.
        c = x < cx + body_r / 3 ? s.palette[2] : mix(s.palette[2], s.palette[3], 1, 2);
        if (in_disc(x, y, cx - body_r / 3, body_y - body_r / 3, body_r / 5)) c = s.palette[4];
      } else if (y >= table && y < table + h / 14 && std::abs(x - cx - body_r / 2) < body_r + 6) {
        // Reached only outside the vase. The band starts at the table line and is centred half a
        // body radius to the right, away from the light.
        c = mix(c, s.palette[3], 1, 2);  // the shadow on the table
      }
      put(img, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), c);
    }
  }
}

void poster(Image& img, const PictureSpec& s) {
  const int w = static_cast<int>(s.width), h = static_cast<int>(s.height);
  // The seed shifts the large disc sideways. Seed 6 at a width of 224 gives 112 + 33 - 22 = 123.
  const int cx = w / 2 + static_cast<int>(s.seed % 7) * w / 40 - w / 10, cy = h * 45 / 100, r = std::min(w, h) * 3 / 10;
  const int band_top = h * 12 / 100, band_bottom = band_top + h / 9;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      Rgb c = mix(s.palette[0], s.palette[4], y, h * 4);
      // Cuts the picture into diagonal stripes 14 pixels wide along x + y and tints one in five.
      // The seed slides the pattern.
      if (((x + y + static_cast<int>(s.seed) * 3) / 14) % 5 == 0) c = mix(c, s.palette[4], 1, 2);
      if (in_disc(x, y, cx, cy, r)) c = s.palette[2];
      if (in_disc(x, y, cx + r / 2, cy + r / 3, r / 2)) c = s.palette[3];
      // The two bars come last so they stay unbroken across the discs.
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
  // The 4:3 box is inner_h high, so its half width is 2/3 of that. At 256 x 144, inner_h is 128
  // and the box is 171 x 128 pixels; the square one comes to 117 x 116. Box edges are inclusive.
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
        // Marks the outer three pixels on each side of a box. The inside is left alone, so the
        // frames nest without hiding each other.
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

// A Scene value without a case here would return the image unpainted, so a new scene needs its
// painter added to the switch.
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

namespace lumenarch::tools::onboarding {

namespace {

// Inside an axis-aligned ellipse of half-axes rx, ry around (cx, cy).
bool in_ellipse(int x, int y, int cx, int cy, int rx, int ry) {
  // The ellipse equation multiplied out by both squared half-axes, so no division or rounding
  // enters the test.
  const long dx = x - cx, dy = y - cy;
  return dx * dx * ry * ry + dy * dy * rx * rx <= static_cast<long>(rx) * rx * ry * ry;
}

// Inside a rectangle [x0, x1] x [y0, y1] with corners rounded by r.
bool in_round_rect(int x, int y, int x0, int y0, int x1, int y1, int r) {
  if (x < x0 || x > x1 || y < y0 || y > y1) return false;
  // Moves the point to the nearest position at least r from each side and measures the distance to
  // it. Away from the corners that distance is below r or 0; with r = 22 the outermost corner is
  // 22 away in both directions, 968 > 484, and falls outside. r must not exceed half the shorter
  // side.
  const int cx = x < x0 + r ? x0 + r : x > x1 - r ? x1 - r : x;
  const int cy = y < y0 + r ? y0 + r : y > y1 - r ? y1 - r : y;
  return in_disc(x, y, cx, cy, r);
}

// Lightens (t > 0) towards white or darkens (t < 0) towards black, t in 64ths.
Rgb shade(Rgb c, int t) { return t >= 0 ? mix(c, Rgb{255, 255, 255}, t, 64) : mix(c, Rgb{0, 0, 0}, -t, 64); }

}  // namespace

media::Image draw_hair_care() {
  constexpr int w = 480, h = 600;
  constexpr Rgb wall_top{238, 222, 204}, wall_bottom{226, 203, 181}, leaf{196, 172, 150}, plinth{236, 233, 228},
      plinth_side{206, 201, 194}, amber{168, 98, 42}, label{246, 242, 234}, label_band{122, 140, 96}, pump{34, 31, 30},
      jar{250, 248, 244}, lid{196, 160, 92}, sprig{112, 138, 92}, floor{214, 188, 165};
  Image img(w, h, media::PixelLayout::Rgb);
  const int plinth_top = 430, plinth_cx = 240, plinth_rx = 190, plinth_ry = 34, plinth_bottom = 520;
  // Bottle and jar end 8 and 12 pixels below plinth_top, the centre line of the top ellipse, so
  // both stand on its visible surface.
  const int bottle_x0 = 150, bottle_x1 = 262, bottle_top = 196, bottle_bottom = plinth_top + 8;
  const int jar_x0 = 286, jar_x1 = 382, jar_top = 352, jar_bottom = plinth_top + 12;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      Rgb c = y < plinth_bottom ? mix(wall_top, wall_bottom, y, plinth_bottom) : floor;
      // Leaf shadows falling from the upper right: ellipses along two stems.
      for (int i = 0; i < 6; ++i) {
        // Odd leaves are set 34 to the left, which gives the second stem. Where ellipses of
        // different leaves overlap, the blend is applied again and the shadow deepens from half to
        // three quarters.
        const int lx = 330 + i * 22 - (i % 2) * 34, ly = 40 + i * 46;
        if (in_ellipse(x, y, lx, ly, 30, 12) || in_ellipse(x, y, lx - 40, ly + 20, 12, 28)) c = mix(c, leaf, 1, 2);
      }
      if (std::abs((x - 420) - (y - 20) / 3) < 3 && y < 320) c = mix(c, leaf, 1, 2);
      // The plinth: a drum whose top is an ellipse, its side darker to the right.
      const bool plinth_side_px = x >= plinth_cx - plinth_rx && x <= plinth_cx + plinth_rx && y >= plinth_top &&
                                  y <= plinth_bottom;
      // The rectangle gives the straight sides and the ellipse at plinth_bottom the rounded foot.
      // The top ellipse is painted afterwards and covers the rectangle's flat upper edge.
      if (plinth_side_px || in_ellipse(x, y, plinth_cx, plinth_bottom, plinth_rx, plinth_ry))
        c = mix(plinth_side, shade(plinth_side, -16), x - (plinth_cx - plinth_rx), 2 * plinth_rx);
      if (in_ellipse(x, y, plinth_cx, plinth_top, plinth_rx, plinth_ry)) c = mix(plinth, plinth_side, x, w * 2);
      // Soft contact shadows on the plinth top, thrown to the right.
      if (in_ellipse(x, y, 236, plinth_top + 6, 74, 12) || in_ellipse(x, y, 360, plinth_top + 10, 58, 10))
        if (in_ellipse(x, y, plinth_cx, plinth_top, plinth_rx, plinth_ry)) c = shade(c, -10);
      // The bottle: amber body, lit edge on the left, a cream label with a green band.
      if (in_round_rect(x, y, bottle_x0, bottle_top, bottle_x1, bottle_bottom, 22)) {
        c = mix(shade(amber, 10), shade(amber, -22), x - bottle_x0, bottle_x1 - bottle_x0);
        if (x > bottle_x0 + 12 && x < bottle_x0 + 22 && y > bottle_top + 24 && y < bottle_bottom - 30)
          c = shade(amber, 40);
        if (in_round_rect(x, y, bottle_x0 + 14, 268, bottle_x1 - 14, 380, 6)) {
          // Uses the bottle's own width for the gradient, not the label's, so the label darkens in
          // step with the glass around it.
          c = mix(label, shade(label, -8), x - bottle_x0, bottle_x1 - bottle_x0);
          if (y >= 300 && y < 310) c = label_band;
          if (y >= 330 && y < 334 && x > bottle_x0 + 34 && x < bottle_x1 - 34) c = shade(label_band, -10);
          if (y >= 344 && y < 347 && x > bottle_x0 + 44 && x < bottle_x1 - 44) c = shade(label, -30);
        }
      }
      // The pump: a collar, a stem and a head reaching out to the right.
      const int pcx = (bottle_x0 + bottle_x1) / 2;
      // The collar reaches two pixels into the bottle so no gap shows at the neck. The head is
      // painted after the stem and covers its upper end.
      if (in_round_rect(x, y, pcx - 24, bottle_top - 26, pcx + 24, bottle_top + 2, 6)) c = pump;
      if (x >= pcx - 6 && x <= pcx + 6 && y >= bottle_top - 70 && y < bottle_top - 26) c = shade(pump, 20);
      if (in_round_rect(x, y, pcx - 20, bottle_top - 92, pcx + 58, bottle_top - 70, 8)) c = pump;
      if (x >= pcx + 44 && x <= pcx + 58 && y >= bottle_top - 80 && y < bottle_top - 62) c = shade(pump, 12);
      // The jar: white body, gold lid, a small green label dot.
      if (in_round_rect(x, y, jar_x0, jar_top, jar_x1, jar_bottom, 14)) {
        c = mix(jar, shade(jar, -24), x - jar_x0, jar_x1 - jar_x0);
        if (in_disc(x, y, (jar_x0 + jar_x1) / 2, 404, 14)) c = label_band;
      }
      // The lid overhangs the jar by 4 pixels on both sides, so t runs from -4 to 100 on a scale
      // of 96. The blend goes slightly past its end colours, red from 215 down to 137, and stays
      // within a byte.
      if (in_round_rect(x, y, jar_x0 - 4, jar_top - 30, jar_x1 + 4, jar_top + 2, 8))
        c = mix(shade(lid, 18), shade(lid, -18), x - jar_x0, jar_x1 - jar_x0);
      // A sprig of leaves lying on the plinth in front.
      if (std::abs((y - 452) - (x - 96) / 4) < 2 && x > 96 && x < 196) c = sprig;
      for (int i = 0; i < 4; ++i)
        if (in_ellipse(x, y, 110 + i * 24, 446 + i * 6 - (i % 2) * 14, 11, 5)) c = shade(sprig, i * 4);
      // Water drops on the plinth: bright discs with a darker rim.
      for (int i = 0; i < 3; ++i) {
        // The bright inner disc is shifted one pixel up and left, which leaves the rim thicker at
        // the lower right.
        const int dx = 300 + i * 30, dy = 462 + (i % 2) * 8;
        if (in_disc(x, y, dx, dy, 6)) c = in_disc(x, y, dx - 1, dy - 1, 4) ? shade(plinth, 12) : plinth_side;
      }
      put(img, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), c);
    }
  }
  return img;
}

media::Image draw_blue_palette() {
  constexpr int w = 640, h = 400;
  // Ordered from dark to light; the ramp blends neighbours in this order, and the proportion ruler
  // picks entries 1 and 3.
  constexpr std::array<Rgb, 5> blues = {{{11, 31, 75}, {30, 58, 138}, {47, 111, 214}, {111, 168, 245}, {207, 227, 250}}};
  constexpr Rgb paper{248, 248, 246}, coral{242, 112, 89}, rule{214, 218, 224};
  Image img(w, h, media::PixelLayout::Rgb);
  const int margin = 24, swatch_top = 24, swatch_bottom = 236, gap = 8;
  // (640 - 48 - 32) / 5 = 112, so the swatches start at 24, 144, 264, 384 and 504 and the last
  // ends at 616, the right margin.
  const int swatch_w = (w - 2 * margin - 4 * gap) / 5;
  const int ramp_top = 256, ramp_bottom = 300, dots_y = 346;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      Rgb c = paper;
      // Five swatches, each with a lighter strip at its foot for its tint.
      for (int i = 0; i < 5; ++i) {
        const int x0 = margin + i * (swatch_w + gap), x1 = x0 + swatch_w;
        if (in_round_rect(x, y, x0, swatch_top, x1, swatch_bottom, 6)) {
          c = blues[static_cast<std::size_t>(i)];
          if (y > swatch_bottom - 40) c = shade(c, 20);
          if (y > swatch_bottom - 40 && y < swatch_bottom - 36) c = paper;
        }
      }
      // A ramp through the five tones, left to right.
      if (in_round_rect(x, y, margin, ramp_top, w - margin, ramp_bottom, 4)) {
        const int span = (w - 2 * margin) / 4, t = x - margin;
        // Five tones make four segments of 148 pixels. At the right edge t is 592 and t / span
        // would be 4, which has no next tone; the cap at 3 gives t - seg * span = 148, exactly the
        // last blue.
        const int seg = std::min(t / span, 3);
        c = mix(blues[static_cast<std::size_t>(seg)], blues[static_cast<std::size_t>(seg + 1)], t - seg * span, span);
      }
      if (y == 322 && x >= margin && x <= w - margin) c = rule;
      // Dots of each tone, then the coral accent set apart on the right.
      for (int i = 0; i < 5; ++i)
        if (in_disc(x, y, margin + 20 + i * 56, dots_y, 18)) c = blues[static_cast<std::size_t>(i)];
      if (in_disc(x, y, w - margin - 22, dots_y, 18)) c = coral;
      if (in_disc(x, y, w - margin - 80, dots_y, 10)) c = shade(coral, 28);
      // A thin ruler under the dots marks the proportions 60 / 30 / 10.
      if (y >= 376 && y < 382 && x >= margin && x <= w - margin) {
        const int t = x - margin, total = w - 2 * margin;
        // With a total of 592 the limits are 355 and 532, so the three parts follow each other
        // without a gap and coral takes the rest.
        c = t < total * 6 / 10 ? blues[1] : t < total * 9 / 10 ? blues[3] : coral;
      }
      put(img, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), c);
    }
  }
  return img;
}

}  // namespace lumenarch::tools::onboarding
