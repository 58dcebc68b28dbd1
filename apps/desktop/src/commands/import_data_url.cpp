/*
 * Turns the text of a data URL into bytes, and reads its declared media type separately. Decoding
 * goes over the text twice: the first pass and the length and padding checks reject bad input with
 * a described fault, so the second pass can decode without any checks. The output is cleared first
 * and filled only after every check has passed, so a failed decode leaves it empty.
 */
#include "commands/import_data_url.hpp"

#include <array>

#include <fmt/format.h>

namespace lumenarch::commands::library {

namespace {

// Maps a byte to its six-bit value: 'A' gives 0, '/' gives 63. Everything else, '=' included,
// stays -1, which is why padding is handled by position.
constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr std::array<std::int8_t, 256> kDecode = make_table();

std::string describe_byte(unsigned char c) {
  if (c > 0x20 && c < 0x7F) return fmt::format("character '{}'", static_cast<char>(c));
  return fmt::format("byte 0x{:02X}", c);
}

}  // namespace

bool decode_base64_strict(std::string_view text, std::vector<std::uint8_t>& out, std::string& fault) {
  out.clear();
  // Every character before the first "=" is of the alphabet; only "=" follows.
  const std::size_t pad_at = std::min(text.find('='), text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (i >= pad_at) {
      if (c == '=') continue;
      if (kDecode[c] >= 0) {
        fault = fmt::format("padding at offset {} is followed by data at offset {}", pad_at, i);
      } else {
        fault = fmt::format("invalid {} at offset {}", describe_byte(c), i);
      }
      return false;
    }
    if (kDecode[c] < 0) {
      fault = fmt::format("invalid {} at offset {}", describe_byte(c), i);
      return false;
    }
  }
  if (text.size() % 4 != 0) {
    fault = fmt::format("length {} is not a multiple of 4 (padding missing or surplus)", text.size());
    return false;
  }
  const std::size_t pad = text.size() - pad_at;
  // "A===" has a valid length but three padding characters, so it stops here. Past this check
  // padded text has at least two data characters, which keeps pad_at - 1 in range below.
  if (pad > 2) {
    fault = fmt::format("{} padding characters at offset {}; at most 2 are allowed", pad, pad_at);
    return false;
  }
  // The bits of the last data character that no byte uses must be zero.
  if (pad > 0) {
    const auto last = static_cast<unsigned>(kDecode[static_cast<unsigned char>(text[pad_at - 1])]);
    // One "=" leaves 18 bits for two bytes, so 2 are spare; two leave 12 bits for one byte, so 4
    // are spare. "QQ==" passes because 'Q' is 16; "QR==" fails because 'R' is 17.
    const unsigned unused = pad == 1 ? 0x03u : 0x0Fu;
    if ((last & unused) != 0) {
      fault = fmt::format("unused bits of the character at offset {} are not zero", pad_at - 1);
      return false;
    }
  }
  out.reserve(pad_at / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < pad_at; ++i) {
    acc = (acc << 6) | static_cast<std::uint32_t>(kDecode[static_cast<unsigned char>(text[i])]);
    bits += 6;
    // At most 12 bits are pending here, so one byte per step is enough; older bits simply shift
    // out of the unsigned accumulator.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return true;
}

Result<std::vector<std::uint8_t>> decode_data_url(std::string_view data_url) {
  const std::size_t comma = data_url.find(',');
  // Text without a comma is taken as bare base64.
  const std::string_view payload = comma == std::string_view::npos ? data_url : data_url.substr(comma + 1);
  std::vector<std::uint8_t> bytes;
  std::string fault;
  if (!decode_base64_strict(payload, bytes, fault)) {
    return fail(AppError::media(fmt::format("data URL base64 解码失败: {}", fault)));
  }
  return bytes;
}

std::string data_url_media_type(std::string_view data_url) {
  const std::size_t comma = data_url.find(',');
  if (comma == std::string_view::npos) return {};
  std::string_view head = data_url.substr(0, comma);
  constexpr std::string_view kScheme = "data:";
  if (!head.starts_with(kScheme)) return {};
  head.remove_prefix(kScheme.size());
  return std::string(head.substr(0, head.find(';')));
}

}  // namespace lumenarch::commands::library
