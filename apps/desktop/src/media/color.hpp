#pragma once
// Dominant colours (k-means in CIE L*a*b*) and the twelve colour buckets.
// Every operation is single precision in the written order: stored colours
// must come out the same on every machine (the build disables contraction).

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "media/image.hpp"

namespace lumenarch::media::color {

struct Xyz { float x = 0, y = 0, z = 0; };
struct Lab {
  float l = 0, a = 0, b = 0;
  friend bool operator==(const Lab&, const Lab&) = default;
};

struct ColorBucket {
  std::string_view key;
  std::string_view hex;
};

// In table order; the order decides ties.
inline constexpr std::array<ColorBucket, 12> COLOR_BUCKETS = {{
    {"red", "#D92424"},    {"orange", "#E8722C"}, {"yellow", "#E8C62A"}, {"green", "#3DA535"},
    {"cyan", "#1FB5C4"},   {"blue", "#2D5BD9"},   {"purple", "#7B3FD9"}, {"pink", "#E056B0"},
    {"brown", "#7A4A1E"},  {"gray", "#8A8A8A"},   {"white", "#F2F2F2"},  {"black", "#1A1A1A"},
}};

// sRGB channels in 0..1 (D65) to XYZ.
Xyz srgb_to_xyz(float r, float g, float b);
// XYZ to L*a*b*, clamped: L to 0..100, a and b to -128..127.
Lab xyz_to_lab(const Xyz& xyz);
// Clamped Lab of an 8-bit colour (channel / 255).
Lab rgb8_to_lab(std::uint8_t r, std::uint8_t g, std::uint8_t b);
// "#rrggbb" in lower case.
std::string lab_to_hex(const Lab& lab);
float lab_distance(const Lab& p, const Lab& q);

// White space trimmed, every leading "#" removed, then exactly six hex digits.
std::optional<Lab> hex_to_lab(std::string_view text);

// Five colour texts in cluster order (repeats kept), none for an empty picture.
std::vector<std::string> dominant_colors(const Image& img);
// Decodes the file first; AppError::Media with the decoder's text on failure.
Result<std::vector<std::string>> dominant_colors_from_file(const std::filesystem::path& path);

// Bucket keys of a colours text (a JSON array of colour texts), each once, in
// order of first appearance; anything that is not such an array gives none.
std::vector<std::string> buckets_for_colors(std::string_view colors_json);

}  // namespace lumenarch::media::color
