#pragma once
// The stored text form of a 64-bit difference hash and the comparisons made
// on it (near-duplicate decisions at import and in the one-time merge).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumenarch::base::dhash {

// Hashes with fewer one-bits come from near-uniform pictures and would pair
// with anything; they never take part in near-duplicate decisions.
inline constexpr int kMinUsableBits = 12;
// Two usable hashes are near duplicates below this distance.
inline constexpr int kNearDuplicateDistance = 9;

// Hexadecimal digits of either case, an optional leading "+", any number of
// leading zeros; the value must fit 64 bits. No white space, no "-".
std::optional<std::uint64_t> parse(std::string_view text);

// Parses and has at least kMinUsableBits one-bits.
bool is_usable(std::string_view text);

// Number of differing bits, or none when either text does not parse.
std::optional<int> hamming_distance(std::string_view a, std::string_view b);

// 16 lower-case hexadecimal digits, zero-padded.
std::string to_text(std::uint64_t value);

}  // namespace lumenarch::base::dhash
