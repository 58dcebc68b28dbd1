// Lanczos3, Catmull-Rom and area-averaging resampling. The vertical pass runs first, one target row at a time
// over whole source rows (a contiguous loop the compiler vectorises), and its
// float row is filtered horizontally at once, so no intermediate picture is
// kept: the extra memory is one float row.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "media/image.hpp"

namespace lumenarch::media {
namespace {

double sinc(double x) {
  // The limit at zero, where the formula would divide 0 by 0.
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

// A sinc windowed by a three times wider sinc; it reaches zero at 3, the radius that
// resize_lanczos3 passes.
double lanczos3(double x) {
  if (x <= -3.0 || x >= 3.0) return 0.0;
  return sinc(x) * sinc(x / 3.0);
}

// The cubic with B = 0, C = 0.5: passes through the samples, support 2.
double catmull_rom(double x) {
  x = std::fabs(x);
  // Halfway between samples the two near weights are 0.5625 and the two far ones -0.0625, which
  // add up to 1.
  if (x < 1.0) return 1.5 * x * x * x - 2.5 * x * x + 1.0;
  if (x < 2.0) return -0.5 * x * x * x + 2.5 * x * x - 4.0 * x + 2.0;
  return 0.0;
}

using Kernel = double (*)(double);

// The filter for one axis. Target position o sums count[o] source positions from start[o] on, with
// the weights found from offset[o] in one shared array. Positions are in pixels, not bytes.
struct Taps {
  std::vector<std::uint32_t> start;
  std::vector<std::uint32_t> count;
  std::vector<std::size_t> offset;
  std::vector<float> weights;
};

// Works out the weights for one axis. Both sizes must be above zero, since dst divides and src - 1
// is used as an index; resize_with makes sure of it.
Taps make_taps(std::uint32_t src, std::uint32_t dst, Kernel kernel, double radius) {
  Taps t;
  t.start.resize(dst);
  t.count.resize(dst);
  t.offset.resize(dst);
  const double scale = static_cast<double>(src) / dst;
  // Shrinking stretches the kernel over more source pixels so that none are skipped; enlarging
  // keeps its natural width. From 4 to 2 pixels with radius 2, the support is 4.
  const double fs = std::max(scale, 1.0);
  const double support = radius * fs;
  std::vector<double> w;
  for (std::uint32_t o = 0; o < dst; ++o) {
    // Pixel centres lie at half positions: from 4 to 2 pixels, target 0 is centred at 1.0 in the
    // source.
    const double center = (o + 0.5) * scale;
    auto left = static_cast<long long>(std::floor(center - support));
    auto right = static_cast<long long>(std::ceil(center + support));
    // Taps beyond the picture's edges are dropped, not mirrored or repeated.
    left = std::max<long long>(left, 0);
    right = std::min<long long>(right, src);
    w.clear();
    double sum = 0.0;
    for (long long i = left; i < right; ++i) {
      const double v = kernel((static_cast<double>(i) + 0.5 - center) / fs);
      w.push_back(v);
      sum += v;
    }
    // Drop zero weights at both ends so the loops touch only what counts.
    std::size_t a = 0, b = w.size();
    while (a < b && w[a] == 0.0) ++a;
    while (b > a && w[b - 1] == 0.0) --b;
    if (a == b || sum == 0.0) {  // cannot happen for src >= 1, but stay total
      const auto nearest = std::min<long long>(static_cast<long long>(center), src - 1);
      t.start[o] = static_cast<std::uint32_t>(nearest);
      t.count[o] = 1;
      t.offset[o] = t.weights.size();
      t.weights.push_back(1.0f);
      continue;
    }
    t.start[o] = static_cast<std::uint32_t>(left + static_cast<long long>(a));
    t.count[o] = static_cast<std::uint32_t>(b - a);
    t.offset[o] = t.weights.size();
    // Dividing by the sum keeps a flat area at its brightness, also at the edges where taps were
    // dropped.
    for (std::size_t i = a; i < b; ++i) t.weights.push_back(static_cast<float>(w[i] / sum));
  }
  return t;
}

// Each target pixel averages the source span it covers, partly covered
// source pixels by their share.
Taps make_area_taps(std::uint32_t src, std::uint32_t dst) {
  Taps t;
  t.start.resize(dst);
  t.count.resize(dst);
  t.offset.resize(dst);
  const double scale = static_cast<double>(src) / dst;
  for (std::uint32_t o = 0; o < dst; ++o) {
    // From 3 pixels to 2, target 0 covers 0 to 1.5 and weighs pixels 0 and 1 by 2/3 and 1/3;
    // target 1 covers 1.5 to 3 and weighs pixels 1 and 2 by 1/3 and 2/3.
    const double lo = o * scale;
    const double hi = std::min((o + 1) * scale, static_cast<double>(src));
    auto first = static_cast<std::uint32_t>(std::floor(lo));
    auto end = static_cast<std::uint32_t>(std::ceil(hi));
    first = std::min(first, src - 1);
    // Guards against rounding in the products above: at least one source pixel is taken, and none
    // past the end.
    end = std::clamp(end, first + 1, src);
    t.start[o] = first;
    t.offset[o] = t.weights.size();
    double sum = 0.0;
    std::vector<double> w;
    for (std::uint32_t i = first; i < end; ++i) {
      const double cover = std::min<double>(hi, i + 1) - std::max<double>(lo, i);
      w.push_back(std::max(cover, 0.0));
      sum += w.back();
    }
    // With no measurable cover the first pixel is taken whole, which also avoids dividing by zero.
    if (sum <= 0.0) {
      w.assign(1, 1.0);
      sum = 1.0;
      end = first + 1;
    }
    t.count[o] = end - first;
    for (double v : w) t.weights.push_back(static_cast<float>(v / sum));
  }
  return t;
}

inline std::uint8_t to_u8(float v) {
  // Negative weights can push a sum below 0 or above 255, so both ends are clamped. The negated
  // test also sends NaN to 0.
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<std::uint8_t>(v + 0.5f);
}

// n counts channel values, not pixels: the vertical pass treats all channels alike. The two
// buffers must not overlap, as __restrict promises.
void accumulate_row(float* __restrict acc, const std::uint8_t* __restrict src, float w, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) acc[i] += w * static_cast<float>(src[i]);
}

// The channel count is a template parameter so the inner loops have a fixed length. acc must hold
// one full source row of interleaved channels.
template <int CH>
void horizontal(const float* __restrict acc, std::uint8_t* __restrict out, const Taps& t,
                std::uint32_t dst_w) {
  for (std::uint32_t x = 0; x < dst_w; ++x) {
    float sum[CH] = {};
    const float* w = t.weights.data() + t.offset[x];
    const float* p = acc + static_cast<std::size_t>(t.start[x]) * CH;
    const std::uint32_t n = t.count[x];
    for (std::uint32_t k = 0; k < n; ++k, p += CH) {
      for (int c = 0; c < CH; ++c) sum[c] += w[k] * p[c];
    }
    for (int c = 0; c < CH; ++c) out[static_cast<std::size_t>(x) * CH + c] = to_u8(sum[c]);
  }
}

}  // namespace

// Runs both passes for every target row. vt must be built from the heights and ht from the widths,
// because their start and count values index the source unchecked.
static Image resize_by(const Image& img, std::uint32_t w, std::uint32_t h, const Taps& vt, const Taps& ht) {
  Image out(w, h, img.layout);
  const int ch = img.channels();
  const std::size_t row_len = img.stride();
  std::vector<float> acc(row_len);
  for (std::uint32_t y = 0; y < h; ++y) {
    // The row buffer is reused, so the previous target row's sums must be cleared first.
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* wv = vt.weights.data() + vt.offset[y];
    for (std::uint32_t k = 0; k < vt.count[y]; ++k) {
      accumulate_row(acc.data(), img.row(vt.start[y] + k), wv[k], row_len);
    }
    std::uint8_t* dst = out.row(y);
    switch (ch) {
      case 1: horizontal<1>(acc.data(), dst, ht, w); break;
      case 2: horizontal<2>(acc.data(), dst, ht, w); break;
      case 3: horizontal<3>(acc.data(), dst, ht, w); break;
      default: horizontal<4>(acc.data(), dst, ht, w); break;
    }
  }
  return out;
}

static Image resize_with(const Image& img, std::uint32_t w, std::uint32_t h, Kernel kernel, double radius) {
  // Zero sizes must stop here, before make_taps divides by the target size.
  if (img.empty() || w == 0 || h == 0) return Image(w, h, img.layout);
  return resize_by(img, w, h, make_taps(img.height, h, kernel, radius), make_taps(img.width, w, kernel, radius));
}

Image resize_lanczos3(const Image& img, std::uint32_t w, std::uint32_t h) {
  // The radius must match the distance where the kernel becomes zero; a smaller one would cut off
  // its outer lobes.
  return resize_with(img, w, h, lanczos3, 3.0);
}

Image resize_catmull_rom(const Image& img, std::uint32_t w, std::uint32_t h) {
  return resize_with(img, w, h, catmull_rom, 2.0);
}

Image resize_area(const Image& img, std::uint32_t w, std::uint32_t h) {
  // make_area_taps computes src - 1, which would wrap for an empty source, so that case returns
  // first.
  if (img.empty() || w == 0 || h == 0) return Image(w, h, img.layout);
  return resize_by(img, w, h, make_area_taps(img.height, h), make_area_taps(img.width, w));
}

}  // namespace lumenarch::media
