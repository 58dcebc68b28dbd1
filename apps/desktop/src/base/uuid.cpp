/*
 * Converts between 16 bytes and UUID text. parse_uuid picks the form by length alone, strips any
 * wrapper and ends in parse_simple, the one place where digits become bytes. A wrong length,
 * separator or digit gives none; version and variant bits are not checked.
 */
#include "base/uuid.hpp"

namespace lumenarch::base {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 digits, no separators.
std::optional<Uuid> parse_simple(std::string_view s) {
  if (s.size() != 32) return std::nullopt;
  Uuid u;
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = hex_value(s[2 * i]);
    int lo = hex_value(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "7f" gives 7 << 4 | 15 = 127.
    u.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return u;
}

// 8-4-4-4-12 with hyphens in exactly those places.
std::optional<Uuid> parse_hyphenated(std::string_view s) {
  if (s.size() != 36) return std::nullopt;
  std::string digits;
  digits.reserve(32);
  for (std::size_t i = 0; i < 36; ++i) {
    bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place) {
      if (s[i] != '-') return std::nullopt;
    } else {
      // A hyphen out of place is collected like a digit here and then rejected through hex_value
      // in parse_simple.
      digits.push_back(s[i]);
    }
  }
  return parse_simple(digits);
}

}  // namespace

std::optional<Uuid> parse_uuid(std::string_view text) {
  switch (text.size()) {
    case 32: return parse_simple(text);
    case 36: return parse_hyphenated(text);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return parse_hyphenated(text.substr(1, 36));
    case 45:
      if (!text.starts_with("urn:uuid:")) return std::nullopt;
      return parse_hyphenated(text.substr(9));
    default: return std::nullopt;
  }
}

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens precede bytes 4, 6, 8 and 10, which puts them at text positions 8, 13, 18 and 23.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 15]);
  }
  return out;
}

}  // namespace lumenarch::base
