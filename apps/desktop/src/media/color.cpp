/*
 * Reduces a picture to five representative colours and sorts colour texts into named buckets, both
 * by nearest distance in L*a*b*. For a picture, the pixels are sampled down, converted from sRGB
 * through XYZ to Lab, clustered, and the cluster centres written back as hex. For the buckets,
 * texts are parsed from JSON, taken through the same forward conversion and compared with the
 * table in the header. The functions share no mutable state, so a result depends only on the
 * input.
 */
#include "media/color.hpp"

#include <algorithm>
#include <cmath>

#include "base/utf8.hpp"
#include "json/parse.hpp"
#include "media/codec.hpp"

namespace lumenarch::media::color {
namespace {

// Undoes the sRGB curve. The factors are precomputed reciprocals: 0.07739938 is 1 / 12.92 and
// 0.9478673 is 1 / 1.055.
float to_linear(float c) {
  if (c <= 0.04045f) return c * 0.07739938f;
  return std::pow(c * 0.9478673f + 0.0521327f, 2.4f);
}

// The linear branch avoids the cube root's steep slope near zero. At t = 0 it gives 0.13793103,
// which xyz_to_lab turns into 116 * 0.13793103 - 16, or L = 0.
float lab_f(float t) {
  if (t > 0.008856453f) return std::cbrt(t);
  return 7.787037f * t + 0.13793103f;
}

// Inverse of lab_f; its threshold is the cube root of the one there, so both switch branches at
// the same colour.
float lab_g(float t) {
  if (t > 0.20689656f) return t * t * t;
  return (t - 0.13793103f) * 0.12841855f;
}

// Negative input, which lab_to_hex can produce for colours outside sRGB, takes the linear branch
// and never reaches pow; to_byte then clamps it to 0.
float to_srgb(float c) {
  if (c <= 0.0031308f) return 12.92f * c;
  return 1.055f * std::pow(c, 0.41666666f) - 0.055f;
}

std::uint8_t to_byte(float c) {
  const float v = std::round(std::clamp(c, 0.0f, 1.0f) * 255.0f);
  return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Xyz srgb_to_xyz(float r, float g, float b) {
  const float lr = to_linear(r), lg = to_linear(g), lb = to_linear(b);
  Xyz o;
  o.x = 0.4124564f * lr + 0.3575761f * lg + 0.1804375f * lb;
  o.y = 0.2126729f * lr + 0.7151522f * lg + 0.072175f * lb;
  o.z = 0.0193339f * lr + 0.119192f * lg + 0.9503041f * lb;
  return o;
}

Lab xyz_to_lab(const Xyz& xyz) {
  // The divisors are the sums of the x and z rows in srgb_to_xyz, so white gives fx = fy = fz,
  // about 1, and therefore a and b near 0.
  const float fx = lab_f(xyz.x / 0.95047f);
  const float fy = lab_f(xyz.y);
  const float fz = lab_f(xyz.z / 1.08883f);
  Lab o;
  o.l = std::clamp(116.0f * fy - 16.0f, 0.0f, 100.0f);
  o.a = std::clamp(500.0f * (fx - fy), -128.0f, 127.0f);
  o.b = std::clamp(200.0f * (fy - fz), -128.0f, 127.0f);
  return o;
}

Lab rgb8_to_lab(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return xyz_to_lab(srgb_to_xyz(static_cast<float>(r) / 255.0f, static_cast<float>(g) / 255.0f,
                                static_cast<float>(b) / 255.0f));
}

std::string lab_to_hex(const Lab& lab) {
  // Reverses xyz_to_lab with reciprocals: 1 / 116, 1 / 500 and 1 / 200.
  const float fy = (lab.l + 16.0f) * 0.00862069f;
  const float fx = fy + lab.a * 0.002f;
  const float fz = fy - lab.b * 0.005f;
  const float x = 0.95047f * lab_g(fx);
  const float y = lab_g(fy);
  const float z = 1.08883f * lab_g(fz);
  const float r = 3.2404542f * x - 1.5371385f * y - 0.4985314f * z;
  const float g = -0.969266f * x + 1.8760108f * y + 0.041556f * z;
  const float b = 0.0556434f * x - 0.2040259f * y + 1.0572252f * z;
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = "#";
  for (float c : {r, g, b}) {
    const std::uint8_t v = to_byte(to_srgb(c));
    out += digits[v >> 4];
    out += digits[v & 15];
  }
  return out;
}

float lab_distance(const Lab& p, const Lab& q) {
  const float dl = p.l - q.l, da = p.a - q.a, db = p.b - q.b;
  return std::sqrt(dl * dl + da * da + db * db);
}

std::optional<Lab> hex_to_lab(std::string_view text) {
  std::string_view s = base::utf8::trim(text);
  while (!s.empty() && s.front() == '#') s.remove_prefix(1);
  if (s.size() != 6) return std::nullopt;
  std::uint8_t rgb[3];
  for (int i = 0; i < 3; ++i) {
    // Two digits make one channel: "D9" is 13 * 16 + 9 = 217. A -1 from hex_digit rejects the
    // whole text.
    const int hi = hex_digit(s[2 * i]), lo = hex_digit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    rgb[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return rgb8_to_lab(rgb[0], rgb[1], rgb[2]);
}

std::vector<std::string> dominant_colors(const Image& img) {
  if (img.empty()) return {};
  const Image small = to_rgb8(resize_nearest(img, 80, 80));
  const std::size_t n = static_cast<std::size_t>(small.width) * small.height;
  if (n == 0) return {};
  std::vector<Lab> points(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* p = small.pixels.data() + i * 3;
    points[i] = rgb8_to_lab(p[0], p[1], p[2]);
  }
  constexpr std::size_t k = 5;
  std::array<Lab, k> centres;
  // Starting centres are evenly spaced samples, not random ones, so the same picture gives the
  // same colours. With n = 6400 they are points 0, 1280, 2560, 3840 and 5120.
  for (std::size_t i = 0; i < k; ++i) centres[i] = points[std::min(n - 1, i * n / k)];
  std::vector<std::uint8_t> owner(n);
  // The number of rounds is fixed, with no test for convergence.
  for (int round = 0; round < 8; ++round) {
    for (std::size_t i = 0; i < n; ++i) {
      std::uint8_t best = 0;
      float best_d = lab_distance(points[i], centres[0]);
      for (std::uint8_t j = 1; j < k; ++j) {
        const float d = lab_distance(points[i], centres[j]);
        // Strict comparison leaves a tie with the lower cluster index.
        if (d < best_d) {
          best_d = d;
          best = j;
        }
      }
      owner[i] = best;
    }
    std::array<Lab, k> sums{};
    std::array<std::size_t, k> counts{};
    for (std::size_t i = 0; i < n; ++i) {
      Lab& s = sums[owner[i]];
      s.l += points[i].l;
      s.a += points[i].a;
      s.b += points[i].b;
      ++counts[owner[i]];
    }
    for (std::size_t j = 0; j < k; ++j) {
      // An empty cluster keeps its centre, which also avoids dividing by zero. In a picture of one
      // colour all points go to cluster 0, the other four keep their equal starting centres, and
      // the colour comes out five times.
      if (counts[j] == 0) continue;
      const float c = static_cast<float>(counts[j]);
      centres[j] = Lab{sums[j].l / c, sums[j].a / c, sums[j].b / c};
    }
  }
  std::vector<std::string> out;
  out.reserve(k);
  for (const Lab& c : centres) out.push_back(lab_to_hex(c));
  return out;
}

Result<std::vector<std::string>> dominant_colors_from_file(const std::filesystem::path& path) {
  auto img = decode_file(path);
  if (!img) return fail(AppError::media(decoder_message(img.error())));
  return dominant_colors(*img);
}

}  // namespace lumenarch::media::color

namespace lumenarch::media::color {

std::vector<std::string> buckets_for_colors(std::string_view colors_json) {
  std::vector<std::string> out;
  // Only a JSON array of strings counts; one other element voids the whole text.
  const auto parsed = json::parse(colors_json);
  if (!parsed || !parsed->is_array()) return out;
  std::vector<std::string_view> texts;
  for (const auto& v : parsed->as_array()) {
    if (!v.is_string()) return out;
    texts.push_back(v.as_string());
  }
  std::array<Lab, COLOR_BUCKETS.size()> refs;
  // Dereferenced without a check, so every hex text in COLOR_BUCKETS must parse; keep this in mind
  // when adding an entry.
  for (std::size_t i = 0; i < refs.size(); ++i) refs[i] = *hex_to_lab(COLOR_BUCKETS[i].hex);
  for (const auto text : texts) {
    const auto lab = hex_to_lab(text);
    // A string that is not a colour is skipped alone, unlike a non-string element, which empties
    // the whole result.
    if (!lab) continue;
    std::size_t best = 0;
    float best_d = lab_distance(*lab, refs[0]);
    for (std::size_t i = 1; i < refs.size(); ++i) {
      const float d = lab_distance(*lab, refs[i]);
      if (d < best_d) {
        best_d = d;
        best = i;
      }
    }
    const std::string key(COLOR_BUCKETS[best].key);
    if (std::find(out.begin(), out.end(), key) == out.end()) out.push_back(key);
  }
  return out;
}

}  // namespace lumenarch::media::color
