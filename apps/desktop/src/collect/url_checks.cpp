/*
 * A download URL is judged from its text alone: it must parse, carry an accepted scheme and have a
 * host, whose kind then picks the name rule or an IP rule. The IPv6 rule hands addresses that
 * embed an IPv4 one to the IPv4 rule, so both spellings get the same verdict. No function keeps
 * state.
 */
#include "collect/url_checks.hpp"

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "net/url.hpp"

namespace lumenarch::collect::ws_server {

bool is_public_ipv4(std::uint32_t a) {
  const unsigned o1 = a >> 24, o2 = (a >> 16) & 255;
  if (o1 == 0 || o1 == 10 || o1 == 127 || o1 >= 224) return false;
  if (o1 == 100 && o2 >= 64 && o2 <= 127) return false;
  if (o1 == 169 && o2 == 254) return false;
  if (o1 == 172 && o2 >= 16 && o2 <= 31) return false;
  if (o1 == 192 && o2 == 168) return false;
  return true;
}

bool is_public_ipv6(const std::array<std::uint8_t, 16>& b) {
  if (b[0] == 0xff) return false;                           // multicast
  if ((b[0] & 0xfe) == 0xfc) return false;                  // fc00::/7
  // The mask keeps the top two bits of the second byte, so fe80 through febf match.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // fe80::/10
  // An IPv4 address written as IPv6, mapped (::ffff:a.b.c.d) or in the old
  // compatible form (::a.b.c.d, which also covers :: and ::1), reaches that
  // IPv4 address: it is judged as one.
  bool zero_prefix = true;
  for (int i = 0; i < 10; ++i) zero_prefix = zero_prefix && b[i] == 0;
  const bool mapped = zero_prefix && b[10] == 0xff && b[11] == 0xff;
  const bool compatible = zero_prefix && b[10] == 0 && b[11] == 0;
  if (mapped || compatible) {
    return is_public_ipv4((std::uint32_t(b[12]) << 24) | (std::uint32_t(b[13]) << 16) | (std::uint32_t(b[14]) << 8) |
                          b[15]);
  }
  return true;
}

bool is_localhost_name(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  if (base::ascii::iequal(host, "localhost")) return true;
  // The size test keeps the subtraction from wrapping and demands something before the
  // ten-character suffix.
  return host.size() > 10 && base::ascii::iequal(host.substr(host.size() - 10), ".localhost");
}

bool is_safe_download_url(std::string_view text) {
  auto u = net::url::parse(text);
  if (!u || (u->scheme != "http" && u->scheme != "https") || !u->host) return false;
  switch (u->host->kind) {
    case net::url::HostKind::domain:
      return !is_localhost_name(u->host->name);
    case net::url::HostKind::ipv4:
      return is_public_ipv4(u->host->ipv4);
    case net::url::HostKind::ipv6:
      return is_public_ipv6(u->host->ipv6);
    default:
      return false;
  }
}

Status check_download_url(std::string_view text) {
  if (!is_safe_download_url(text)) return std::unexpected(AppError::media("unsafe or invalid download url"));
  return {};
}

bool is_http_url(std::string_view text) {
  auto u = net::url::parse(text);
  return u && (u->scheme == "http" || u->scheme == "https");
}

std::string log_safe_url(std::string_view text) {
  if (auto u = net::url::parse(text)) return u->without_query();
  // Invalid bytes are replaced before the cut, which counts characters.
  std::string valid = base::utf8::from_lossy(text);
  return std::string(base::utf8::take_chars(valid, 200));
}

}  // namespace lumenarch::collect::ws_server
