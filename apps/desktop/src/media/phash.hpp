#pragma once
// The 64-bit difference hash of a picture and its stored text form. Bit
// r * 8 + c is set when, on a 9 x 8 grey sample, column c + 1 of row r is
// darker than column c.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "media/image.hpp"

namespace lumenarch::media::phash {

std::uint64_t dhash_value(const Image& img);
// The hash as stored: 16 lower-case hexadecimal digits.
std::string dhash(const Image& img);

bool phash_is_usable(std::string_view text);
std::optional<int> hamming_distance(std::string_view a, std::string_view b);

}  // namespace lumenarch::media::phash
