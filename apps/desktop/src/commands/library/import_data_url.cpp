/*
 * Splits a data URL at its first comma and reads the two sides separately: the payload becomes
 * bytes, the head gives the declared media type. decode_data_url passes the payload to
 * decode_base64_strict and wraps its fault in a media error; data_url_media_type never decodes.
 */
#include "commands/library/import_data_url.hpp"

#include <fmt/format.h>

#include "base/base64.hpp"

namespace lumenarch::commands::library {

bool decode_base64_strict(std::string_view text, std::vector<std::uint8_t>& out, std::string& fault) {
  // Cleared first, so a fault leaves `out` empty, without bytes of an earlier call.
  out.clear();
  auto bytes = base::base64::decode(text);
  if (!bytes) {
    fault = std::move(bytes.error());
    return false;
  }
  out.assign(bytes->begin(), bytes->end());
  return true;
}

Result<std::vector<std::uint8_t>> decode_data_url(std::string_view data_url) {
  const std::size_t comma = data_url.find(',');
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
  // "data:image/png;base64" gives "image/png"; without a ";" find returns npos and substr keeps
  // the whole rest.
  return std::string(head.substr(0, head.find(';')));
}

}  // namespace lumenarch::commands::library
