#pragma once
// Standard base64 (RFC 4648 alphabet), strict on reading: padding required
// and canonical, no white space, unused bits zero.

#include <expected>
#include <string>
#include <string_view>

namespace lumenarch::base::base64 {

// The bytes, or a description of the first fault (with its offset).
std::expected<std::string, std::string> decode(std::string_view text);
std::string encode(std::string_view bytes);

}  // namespace lumenarch::base::base64
