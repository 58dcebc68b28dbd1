#pragma once
// URLs read the way browsers read them (the WHATWG URL standard), so a
// check made here judges the same host the HTTP layer and the page see:
// "http://2130706433/", "http://0x7f.1/" and "http://127.1/" are all
// 127.0.0.1. Only absolute URLs are parsed; there is no base URL.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumenarch::net::url {

enum class HostKind {
  domain,  // an ASCII (punycoded) lower-case name
  ipv4,
  ipv6,
  opaque,  // the host of a non-special URL, percent-encoded as written
  empty,   // file:/// and the like
};

struct Host {
  HostKind kind = HostKind::empty;
  std::string name;                     // domain and opaque
  std::uint32_t ipv4 = 0;               // host byte order
  std::array<std::uint8_t, 16> ipv6{};  // network byte order

  // The host as it appears in a URL: IPv6 in brackets.
  std::string serialize() const;
  bool operator==(const Host&) const = default;
};

struct Url {
  std::string scheme;  // lower case, without ':'
  std::string username;
  std::string password;
  std::optional<Host> host;
  std::optional<std::uint16_t> port;  // none also when it is the scheme's default
  // Either segments (serialised "/a/b") or, for "data:..." and the like, one
  // opaque text.
  std::vector<std::string> path;
  std::optional<std::string> opaque_path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const;
  // The whole URL in its serialised form.
  std::string href() const;
  // "scheme://host[:port]" for http, https, ws, wss and ftp; "null" otherwise.
  std::string origin() const;
  // href() without query and fragment.
  std::string without_query() const;
};

// None when the text is not an absolute URL.
std::optional<Url> parse(std::string_view input);

// A host as the URL parser reads it (`special`: of an http-like scheme).
std::optional<Host> parse_host(std::string_view input, bool special);

bool is_special_scheme(std::string_view scheme);
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace lumenarch::net::url
