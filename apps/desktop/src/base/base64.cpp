/*
 * Converts between bytes and base64 text in the standard and the URL-safe alphabet. Standard
 * decoding first runs decoded_size, which does all the checking and gives the exact output length,
 * so the loops after it read the table without tests. decode_url does its own checking, and
 * encode_url rewrites the output of encode. The functions share only constant tables and keep
 * nothing between calls.
 */
#include "base/base64.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "base/large_buffer.hpp"

namespace lumenarch::base::base64 {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverts an alphabet: each byte maps to its 6-bit value, or to -1 when it is not in the alphabet,
// so callers test for a negative entry. In the standard table 'A' gives 0, '/' gives 63 and '='
// gives -1.
constexpr std::array<std::int8_t, 256> make_table(std::string_view alphabet) {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr std::array<std::int8_t, 256> kDecode = make_table(kAlphabet);
constexpr std::array<std::int8_t, 256> kUrlDecode = make_table(kUrlAlphabet);

// Spaces, control bytes and bytes from 0x7F up are shown in hex, so the message stays readable
// whatever the input holds.
std::string describe_byte(unsigned char c) {
  if (c > 0x20 && c < 0x7F) return fmt::format("character '{}'", static_cast<char>(c));
  return fmt::format("byte 0x{:02X}", c);
}

}  // namespace

std::expected<std::size_t, std::string> decoded_size(std::string_view text) {
  // Every character before the first "=" is of the alphabet; only "=" follows.
  const std::size_t pad_at = std::min(text.find('='), text.size());
  for (std::size_t i = 0; i < pad_at; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (kDecode[c] < 0) return std::unexpected(fmt::format("invalid {} at offset {}", describe_byte(c), i));
  }
  for (std::size_t i = pad_at; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '=') continue;
    // Here the fault is the place of the padding, not the character: "QQ==QQ==" reports offsets 2
    // and 4.
    if (kDecode[c] >= 0) {
      return std::unexpected(fmt::format("padding at offset {} is followed by data at offset {}", pad_at, i));
    }
    return std::unexpected(fmt::format("invalid {} at offset {}", describe_byte(c), i));
  }
  if (text.size() % 4 != 0) {
    return std::unexpected(
        fmt::format("length {} is not a multiple of 4 (padding missing or surplus)", text.size()));
  }
  const std::size_t pad = text.size() - pad_at;
  // Text of padding alone stops here, "====" having a pad of 4. Below this point a padded text has
  // at least two data characters, so reading the one before pad_at is in range.
  if (pad > 2) {
    return std::unexpected(fmt::format("{} padding characters at offset {}; at most 2 are allowed", pad, pad_at));
  }
  // The bits of the last data character that no byte uses must be zero.
  if (pad > 0) {
    const auto last = static_cast<unsigned>(kDecode[static_cast<unsigned char>(text[pad_at - 1])]);
    // One "=" leaves 18 bits for 2 bytes, so 2 are spare; two leave 12 bits for 1 byte, so 4 are.
    // "QQ==" passes because Q is 16, binary 010000, while "QR==" fails because R is 17.
    const unsigned unused = pad == 1 ? 0x03u : 0x0Fu;
    if ((last & unused) != 0) {
      return std::unexpected(fmt::format("unused bits of the character at offset {} are not zero", pad_at - 1));
    }
  }
  const std::size_t rest = pad_at % 4;
  // rest is 0, 2 or 3 here and adds 0, 1 or 2 bytes: "QUI=" has pad_at 3, which gives 0 + 2.
  return pad_at / 4 * 3 + (rest == 0 ? 0 : rest - 1);
}

std::expected<std::string, std::string> decode(std::string_view text) {
  auto size = decoded_size(text);
  if (!size) return std::unexpected(std::move(size).error());
  const std::size_t pad_at = std::min(text.find('='), text.size());
  // Whole groups of four characters into three bytes, written in place;
  // the two or three characters before the padding after them.
  const std::size_t whole = pad_at / 4;
  const std::size_t rest = pad_at % 4;
  std::string out;
  reserve_large(out, *size);
  out.resize(*size);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // "TWFu" holds 19, 22, 5 and 46, which join to 0x4D616E, the bytes of "Man".
  for (std::size_t g = 0; g < whole; ++g, in += 4, o += 3) {
    const std::uint32_t n = static_cast<std::uint32_t>(kDecode[in[0]]) << 18 |
                            static_cast<std::uint32_t>(kDecode[in[1]]) << 12 |
                            static_cast<std::uint32_t>(kDecode[in[2]]) << 6 | static_cast<std::uint32_t>(kDecode[in[3]]);
    o[0] = static_cast<unsigned char>(n >> 16);
    o[1] = static_cast<unsigned char>(n >> 8);
    o[2] = static_cast<unsigned char>(n);
  }
  // Bits already written stay in acc above the waiting ones; the 0xFF mask drops them.
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < rest; ++i) {
    acc = (acc << 6) | static_cast<std::uint32_t>(kDecode[in[i]]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *o++ = static_cast<unsigned char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::string encode(std::string_view b) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give 6 / 3 * 4 = 8 characters.
  const std::size_t length = (b.size() + 2) / 3 * 4;
  reserve_large(out, length);
  out.reserve(length);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap round for inputs shorter than two bytes.
  for (; i + 2 < b.size(); i += 3) {
    // Without the casts, a signed char from 0x80 up would extend its sign over the neighbouring
    // bytes' bits.
    std::uint32_t n = (std::uint8_t(b[i]) << 16) | (std::uint8_t(b[i + 1]) << 8) | std::uint8_t(b[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (i + 1 == b.size()) {
    // The low bits stay zero, so the last character's unused bits are the zeros that decoding
    // demands.
    std::uint32_t n = std::uint8_t(b[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == b.size()) {
    std::uint32_t n = (std::uint8_t(b[i]) << 16) | (std::uint8_t(b[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::expected<std::string, std::string> decode_url(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '=') return std::unexpected(fmt::format("padding at offset {}; this form has none", i));
    if (kUrlDecode[c] < 0) return std::unexpected(fmt::format("invalid {} at offset {}", describe_byte(c), i));
  }
  // A lone character in the last group holds only 6 of a byte's 8 bits.
  const std::size_t rest = text.size() % 4;
  if (rest == 1) return std::unexpected(fmt::format("length {} leaves one character over", text.size()));
  if (rest > 0) {
    const auto last = static_cast<unsigned>(kUrlDecode[static_cast<unsigned char>(text.back())]);
    // With no padding to count, the characters left over decide: three match one "=", two match
    // two.
    const unsigned unused = rest == 3 ? 0x03u : 0x0Fu;
    if ((last & unused) != 0) {
      return std::unexpected(fmt::format("unused bits of the character at offset {} are not zero", text.size() - 1));
    }
  }
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char ch : text) {
    // In long texts old bits shift out of the top of acc. That loses nothing, since at most 12
    // bits wait to be written at any time.
    acc = (acc << 6) | static_cast<std::uint32_t>(kUrlDecode[static_cast<unsigned char>(ch)]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::string encode_url(std::string_view b) {
  std::string out = encode(b);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

}  // namespace lumenarch::base::base64
