#pragma once
// Standard base64 (RFC 4648 alphabet), strict on reading: padding required
// and canonical, no white space, unused bits zero.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace lumenarch::base::base64 {

// The bytes, or a description of the first fault (with its offset).
std::expected<std::string, std::string> decode(std::string_view text);
// The length `decode` gives, or its fault, without making the bytes.
std::expected<std::size_t, std::string> decoded_size(std::string_view text);
std::string encode(std::string_view bytes);

// The URL-safe alphabet ("-" and "_" for "+" and "/") without padding, as
// tokens and web keys carry it. Equally strict: no "=", no length of 4k+1,
// unused bits zero.
std::expected<std::string, std::string> decode_url(std::string_view text);
std::string encode_url(std::string_view bytes);

}  // namespace lumenarch::base::base64
