/*
 * Decodes and builds UTF-8 text, and cuts, trims, splits and lower-cases it by character. The
 * loops that read text step through it with decode_at and advance by the length it returns; since
 * that is at least 1, they end on malformed input too. Code points are written by append, which
 * replaces values UTF-8 cannot carry, so what it adds is well-formed. The cutting, trimming and
 * splitting functions return views into the caller's bytes, which must outlive the results. No
 * state is kept between calls.
 */
#include "base/utf8.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace lumenarch::base::utf8 {

// Shifts six payload bits per continuation byte onto the bits of the lead byte. For E2 82 AC the
// value goes 0x2, 0x82, 0x20AC, and the length is 3.
Decoded decode_at(std::string_view s, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1, true};

  // Expected length and the allowed range of the second byte (Unicode table 3-7);
  // later bytes are always 80..BF.
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1; cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2; cp = b0 & 0x0F;
    // E0 followed by 80..9F would be an overlong form of a value below 0x800, and ED followed by
    // A0..BF would be a surrogate: ED A0 80 would give U+D800.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3; cp = b0 & 0x07;
    // F0 needs 90 or more to reach U+10000, and F4 90 would already be U+110000, past the last
    // code point.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // 80..C1 and F5..FF cannot lead a character; C0 and C1 could only spell ASCII in two bytes.
    return {kReplacement, 1, false};
  }

  std::size_t i = pos + 1;
  for (int k = 0; k < need; ++k, ++i) {
    if (i >= s.size()) return {kReplacement, i - pos, false};
    const unsigned char b = byte(i);
    const unsigned char l = k == 0 ? lo : 0x80;
    const unsigned char h = k == 0 ? hi : 0xBF;
    // The offending byte is not consumed, since it may begin the next character: E2 82 41 gives an
    // invalid step of 2 bytes, then 'A'.
    if (b < l || b > h) return {kReplacement, i - pos, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, i - pos, true};
}

bool is_valid(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    const auto d = decode_at(s, pos);
    if (!d.valid) return false;
    pos += d.length;
  }
  return true;
}

void append(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string encode(char32_t cp) {
  std::string out;
  append(out, cp);
  return out;
}

std::string from_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t run = 0;  // start of the pending run of valid bytes
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const auto d = decode_at(bytes, pos);
    if (!d.valid) {
      // Valid bytes are copied in whole runs. For 61 FF 62 this flushes "a", U+FFFD follows and
      // run moves to 2, so the final append adds "b".
      out.append(bytes.substr(run, pos - run));
      append(out, kReplacement);
      run = pos + d.length;
    }
    pos += d.length;
  }
  out.append(bytes.substr(run));
  return out;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size(); ++n) pos += decode_at(s, pos).length;
  return n;
}

std::size_t utf16_length(std::string_view s) {
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    const Decoded d = decode_at(s, pos);
    units += d.cp > 0xFFFF ? 2 : 1;
    pos += d.length;
  }
  return units;
}

std::size_t byte_offset(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  // Stops at the end of the text, so the result is at most s.size() and the substr calls built on
  // it cannot throw.
  for (; pos < s.size() && n > 0; --n) pos += decode_at(s, pos).length;
  return pos;
}

std::string_view take_chars(std::string_view s, std::size_t n) { return s.substr(0, byte_offset(s, n)); }

std::string_view drop_chars(std::string_view s, std::size_t n) { return s.substr(byte_offset(s, n)); }

std::string_view substr_chars(std::string_view s, std::size_t start, std::size_t count) {
  return take_chars(drop_chars(s, start), count);
}

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  // The byte count is an upper bound, as each code point consumes at least one byte.
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    const auto d = decode_at(s, pos);
    out += d.cp;
    pos += d.length;
  }
  return out;
}

std::string from_u32(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t cp : s) append(out, cp);
  return out;
}

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
    case 0x2000: case 0x2001: case 0x2002: case 0x2003: case 0x2004: case 0x2005:
    case 0x2006: case 0x2007: case 0x2008: case 0x2009: case 0x200A:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return false;
  }
}

namespace {
// Byte length of the White_Space character ending at `end`, or 0.
std::size_t white_space_before(std::string_view s, std::size_t end) {
  // A character is at most 4 bytes; find its start by skipping continuation bytes.
  std::size_t start = end;
  for (int k = 0; k < 4 && start > 0; ++k) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  const auto d = decode_at(s, start);
  // The decoded character must end exactly at `end`. For 20 80 the scan lands on the space, whose
  // length 1 falls short of `end`, so the stray byte stops the trimming.
  if (d.valid && start + d.length == end && is_white_space(d.cp)) return d.length;
  return 0;
}
}  // namespace

std::string_view trim_start(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const auto d = decode_at(s, pos);
    if (!d.valid || !is_white_space(d.cp)) break;
    pos += d.length;
  }
  return s.substr(pos);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    const std::size_t n = white_space_before(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

bool is_blank(std::string_view s) { return trim_start(s).empty(); }

std::string parenthesized(std::string_view reason) {
  reason = trim(reason);
  if (reason.empty()) return {};
  std::string out = "（";
  out.append(reason);
  out += "）";
  return out;
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0, start = 0;
  bool in_word = false;
  while (pos < s.size()) {
    const auto d = decode_at(s, pos);
    // Invalid bytes count as word content, so they stay in the pieces.
    const bool space = d.valid && is_white_space(d.cp);
    if (space && in_word) {
      parts.push_back(s.substr(start, pos - start));
      in_word = false;
    } else if (!space && !in_word) {
      start = pos;
      in_word = true;
    }
    pos += d.length;
  }
  if (in_word) parts.push_back(s.substr(start));
  return parts;
}

std::string to_lower(std::string_view s) {
  std::string out;
  // The root locale keeps the result independent of the system language, so "I" becomes "i" under
  // a Turkish locale too.
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace lumenarch::base::utf8
