/*
 * Reduces a picture to 64 brightness comparisons between neighbours and passes the text form on to
 * the base helpers. Sampling comes before the grey conversion, so only 72 pixels are converted.
 */
#include "media/phash.hpp"

#include "base/dhash_text.hpp"

namespace lumenarch::media::phash {

std::uint64_t dhash_value(const Image& img) {
  if (img.empty()) return 0;
  const Image grey = to_luma8(resize_nearest(img, 9, 8));
  std::uint64_t value = 0;
  for (std::uint32_t r = 0; r < 8; ++r) {
    const std::uint8_t* row = grey.row(r);
    for (std::uint32_t c = 0; c < 8; ++c) {
      // Equal neighbours leave the bit clear. Row 2, column 3 owns bit 19.
      if (row[c + 1] < row[c]) value |= std::uint64_t{1} << (r * 8 + c);
    }
  }
  return value;
}

std::string dhash(const Image& img) { return base::dhash::to_text(dhash_value(img)); }

bool phash_is_usable(std::string_view text) { return base::dhash::is_usable(text); }

std::optional<int> hamming_distance(std::string_view a, std::string_view b) {
  return base::dhash::hamming_distance(a, b);
}

}  // namespace lumenarch::media::phash
