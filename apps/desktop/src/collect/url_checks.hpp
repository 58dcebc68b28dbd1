#pragma once
// What the collector may download and how its addresses appear in the log.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace lumenarch::collect::ws_server {

// An absolute http or https URL whose host is neither a localhost name nor
// a private, loopback or reserved IP literal. Names are not resolved here.
bool is_safe_download_url(std::string_view text);
// The same test as a media error "unsafe or invalid download url".
Status check_download_url(std::string_view text);
// An absolute URL with the scheme http or https.
bool is_http_url(std::string_view text);
// For log lines: the URL without query and fragment (they carry signed
// tokens), or the first 200 characters of what is not a URL.
std::string log_safe_url(std::string_view text);

// The IP rules, for literals and for the addresses a name resolves to.
bool is_public_ipv4(std::uint32_t address);
bool is_public_ipv6(const std::array<std::uint8_t, 16>& address);
// A name the collector never fetches from: localhost, *.localhost, with or
// without the final dot.
bool is_localhost_name(std::string_view host);

}  // namespace lumenarch::collect::ws_server
