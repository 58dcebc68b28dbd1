/*
 * Reads and writes 64-bit hashes as hexadecimal text and compares them bit by bit. Both
 * comparisons go through parse, so text it refuses is unusable and has no distance.
 */
#include "base/dhash_text.hpp"

#include <bit>

namespace lumenarch::base::dhash {

std::optional<std::uint64_t> parse(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;  // a lone "+"
  std::uint64_t v = 0;
  for (char ch : text) {
    int d;
    if (ch >= '0' && ch <= '9') d = ch - '0';
    else if (ch >= 'a' && ch <= 'f') d = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'F') d = ch - 'A' + 10;
    else return std::nullopt;
    // Tested before the shift, so leading zeros pass in any number while a 17th significant digit
    // fails.
    if (v > (UINT64_MAX >> 4)) return std::nullopt;  // would need more than 64 bits
    v = (v << 4) | static_cast<std::uint64_t>(d);
  }
  return v;
}

bool is_usable(std::string_view text) {
  auto v = parse(text);
  return v && std::popcount(*v) >= kMinUsableBits;
}

std::optional<int> hamming_distance(std::string_view a, std::string_view b) {
  auto x = parse(a);
  auto y = parse(b);
  if (!x || !y) return std::nullopt;
  // XOR leaves a one where the hashes differ: "f" and "a" give 0101, a distance of 2.
  return std::popcount(*x ^ *y);
}

std::string to_text(std::uint64_t value) {
  static const char digits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = digits[value & 0xf];
    value >>= 4;
  }
  return out;
}

}  // namespace lumenarch::base::dhash
