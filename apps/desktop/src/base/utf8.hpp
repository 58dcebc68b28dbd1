#pragma once
// UTF-8 text helpers. Character counts and cuts are in Unicode scalar values,
// never bytes, so a cut never splits a character. White space is the Unicode
// White_Space property (25 code points), not the C locale's.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace lumenarch::base::utf8 {

inline constexpr char32_t kReplacement = U'\uFFFD';

// One step of decoding. `length` is the number of bytes consumed (at least 1
// while bytes remain); an invalid sequence yields `valid == false` with the
// replacement character and the length of its maximal subpart.
struct Decoded {
  char32_t cp = 0;
  std::size_t length = 0;
  bool valid = false;
};

// Decodes the character at byte offset `pos` (which must be < s.size()).
Decoded decode_at(std::string_view s, std::size_t pos);

// True when `s` is well-formed UTF-8 (no surrogates, no overlongs, <= U+10FFFF).
bool is_valid(std::string_view s);

// Lossy decoding: each maximal invalid subpart becomes one U+FFFD.
std::string from_lossy(std::string_view bytes);

// Appends the UTF-8 form of `cp` (a surrogate or out-of-range value appends U+FFFD).
void append(std::string& out, char32_t cp);
std::string encode(char32_t cp);

// Number of characters; an invalid subpart counts as one, as lossy decoding would show it.
std::size_t char_count(std::string_view s);

// Number of UTF-16 code units, as the interface measures text (a character
// outside the Basic Multilingual Plane counts 2; an invalid subpart counts 1).
std::size_t utf16_length(std::string_view s);

// Byte offset of character number `n` (s.size() when n >= char_count(s)).
std::size_t byte_offset(std::string_view s, std::size_t n);

// The first `n` characters (all of `s` when shorter).
std::string_view take_chars(std::string_view s, std::size_t n);
// `s` without its first `n` characters.
std::string_view drop_chars(std::string_view s, std::size_t n);
// Up to `count` characters starting at character `start`.
std::string_view substr_chars(std::string_view s, std::size_t start, std::size_t count);

// Decodes into code points (invalid subparts become U+FFFD).
std::u32string to_u32(std::string_view s);
std::string from_u32(std::u32string_view s);

// The Unicode White_Space property.
bool is_white_space(char32_t cp);

std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
// True when `s` is empty or holds only White_Space characters.
bool is_blank(std::string_view s);

// "（reason）" with the reason trimmed, or nothing when it is blank, so a
// message never shows empty brackets.
std::string parenthesized(std::string_view reason);

// Splits at runs of White_Space; no empty pieces.
std::vector<std::string_view> split_white_space(std::string_view s);

// The full Unicode lower-case mapping (ICU, root locale), which may change
// the length; invalid subparts become U+FFFD.
std::string to_lower(std::string_view s);

}  // namespace lumenarch::base::utf8
