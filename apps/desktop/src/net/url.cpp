/*
 * Parses an absolute URL string into a Url record and writes such records back as text, following
 * the URL standard's rules. parse trims the input, reads the scheme, cuts fragment and query off
 * the end, then handles authority and path; parse_host and parse_path do those last two. Input it
 * refuses comes back as nullopt, and there is no base URL, so a relative reference is refused.
 * Components are stored already percent-encoded, which lets without_query, href and origin join
 * them without further escaping.
 */
#include "net/url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <charconv>

namespace lumenarch::net::url {
namespace {

// Plain ASCII tests: unlike std::isalpha and its kin, they don't depend on the locale and accept
// negative char values.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Needs a character that passed is_hex; anything else gives a meaningless number.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return lower(c) - 'a' + 10;
}

// The URL parts that differ in which bytes must be escaped. c0 is the smallest set, and in_set
// builds the larger ones on top of it.
enum class Set { c0, fragment, query, special_query, path, userinfo };

// Tests run from the smallest set to the largest, each set returning once its own characters are
// checked, so the order matters. fragment escapes '`' but not '#', query the reverse; the single
// quote belongs to special_query alone. '%' is in no set, so escapes already in the input survive:
// "%20" does not become "%2520".
bool in_set(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7E) return true;
  if (set == Set::c0) return false;
  if (c == ' ' || c == '"' || c == '<' || c == '>') return true;
  if (set == Set::fragment) return c == '`';
  if (c == '#') return true;
  if (set == Set::query) return false;
  if (set == Set::special_query) return c == '\'';
  if (c == '?' || c == '^' || c == '`' || c == '{' || c == '}') return true;
  if (set == Set::path) return false;
  return c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' || c == ']' ||
         c == '|';
}

void encode_into(std::string& out, std::string_view in, Set set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : in) {
    // The unsigned value keeps the shift below within 0 to 15; a negative char would index outside
    // kHex. Bytes of UTF-8 text are escaped one at a time, so "é" becomes "%C3%A9".
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
}

std::string encode(std::string_view in, Set set) {
  std::string out;
  encode_into(out, in, set);
  return out;
}

// A '%' not followed by two hex digits is copied as it stands, so "100%" is unchanged. The result
// can hold any byte, including NUL and '/', so parse_host checks for forbidden characters after
// decoding.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Stricter than forbidden_host: a '%' still present after decoding is refused here, while an
// opaque host may keep it.
bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// One IPv4 part: decimal, 0x-hex or 0-octal. None when not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // The prefix picks the radix: "0x1F" is 31, "017" is 15. A lone "0" stays decimal because the
  // octal case needs a second character.
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  // Only a bare "0x" gets here empty, and it counts as zero.
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_hex(c)) d = hex_value(c);
    else if (is_digit(c) && c - '0' < radix) d = c - '0';
    else return std::nullopt;
    v = v * radix + d;
    // The cap is just under 2^40, so the next multiplication by at most 16 fits in 64 bits, and it
    // is still above every limit parse_ipv4 sets.
    if (v > 0xFFFFFFFFull * 256) v = 0xFFFFFFFFull * 256;  // large enough to fail, no overflow
  }
  return v;
}

// Yields at least one part, so callers may use back() unchecked; "a." gives "a" and an empty part.
// The views point into `s`.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Decides whether a host must be an IPv4 address, ignoring one trailing dot. If so, parse_host
// refuses it when parse_ipv4 fails instead of falling back to a name.
bool ends_in_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

// Takes one to four parts; the last fills all the bytes the others leave. "127.1" has two parts,
// so the last may reach 2^24 - 1, and the result is 127 << 24 plus 1, or 127.0.0.1.
std::optional<std::uint32_t> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> nums;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    nums.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < nums.size(); ++i)
    if (nums[i] > 255) return std::nullopt;
  // With n parts the last one covers 5 - n bytes: 2^32 for a single part, 256 for four.
  std::uint64_t limit = 1ull << (8 * (5 - nums.size()));
  if (nums.back() >= limit) return std::nullopt;
  std::uint64_t v = nums.back();
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) v += nums[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(v);
}

// Takes the address without brackets and returns its bytes in network order. `piece` is the next
// of the eight 16-bit slots to fill; `compress` is the slot just after "::", or -1 while none was
// seen.
std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> a{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  // Reading past the end gives NUL, which matches no digit or separator, so the lookaheads need no
  // bounds checks.
  auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // "::" stands for at least one zero piece, so a slot is used up before the position is noted.
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" would leave the length of both runs open.
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex were the first decimal octet, so step back and read them
      // again. The dotted form fills two slots, hence the start at slot 6 at the latest.
      p -= length;
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (p < in.size()) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) ++p;
          else return std::nullopt;
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          int n = at(p) - '0';
          // A leading zero is refused: "0" passes, "01" does not.
          if (v4 == -1) v4 = n;
          else if (v4 == 0) return std::nullopt;
          else v4 = v4 * 10 + n;
          if (v4 > 255) return std::nullopt;
          ++p;
        }
        // Two octets share a slot: 192 then 168 gives 0xC0A8.
        a[piece] = static_cast<std::uint16_t>(a[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single ':' at the end is an error; with "1::" the second colon is still unread here, so
      // it passes.
      if (p >= in.size()) return std::nullopt;
    } else if (p < in.size()) {
      return std::nullopt;
    }
    a[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    // Moves the pieces written after "::" to the end, last one first, leaving zeros between. For
    // "1::2:3", compress is 2 and piece 4, so slots 3 and 2 swap with 7 and 6, giving
    // 1:0:0:0:0:0:2:3.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 16> bytes{};
  for (int i = 0; i < 8; ++i) {
    bytes[2 * i] = static_cast<std::uint8_t>(a[i] >> 8);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(a[i] & 0xFF);
  }
  return bytes;
}

// UTS #46 processing as the URL standard asks for it (not strict: no
// hyphen or length checks).
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  UErrorCode err = U_ZERO_ERROR;
  // Opened once and shared by all later calls; `err` is reset afterwards because it also serves
  // the conversion.
  static UIDNA* idna = uidna_openUTS46(
      UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
      &err);
  if (idna == nullptr) return std::nullopt;
  err = U_ZERO_ERROR;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  std::string out(domain.size() * 4 + 64, '\0');
  int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                     static_cast<int32_t>(out.size()), &info, &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    // On overflow ICU returns the length it needs, so one retry with that size is enough.
    out.resize(static_cast<std::size_t>(n));
    err = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &err);
  }
  if (U_FAILURE(err)) return std::nullopt;
  // These length, hyphen and empty-label findings are reported by ICU regardless, so they are
  // masked out; any other error refuses the domain.
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if ((info.errors & ~kIgnored) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  if (out.empty()) return std::nullopt;
  return out;
}

std::string ipv6_text(const std::array<std::uint8_t, 16>& b) {
  std::array<unsigned, 8> a{};
  for (int i = 0; i < 8; ++i) a[i] = (b[2 * i] << 8) | b[2 * i + 1];
  // The first longest run of two or more zero pieces is compressed.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // The piece before the run has already written one ':', so only a run at the very start
      // needs both.
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    auto r = std::to_chars(buf, buf + sizeof buf, a[i], 16);
    out.append(buf, r.ptr);
    if (i != 7) out += ':';
  }
  return out;
}

// Dots written as %2e count as dots too, since path segments are never decoded before this test.
bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool double_dot(std::string_view s) {
  if (s.size() < 2 || s.size() > 6) return false;
  std::string l;
  for (char c : s) l += lower(c);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// With `normalized_only` just "C:" matches; otherwise "C|" does as well.
bool windows_drive_letter(std::string_view s, bool normalized_only) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized_only && s[1] == '|'));
}

// Path segments from `s` (what follows the host, up to ? or #).
void parse_path(Url& url, std::string_view s) {
  bool special = url.special();
  auto sep = [&](char c) { return c == '/' || (special && c == '\\'); };
  if (!s.empty() && sep(s[0])) s.remove_prefix(1);
  else if (!special) {
    if (s.empty()) return;
  }
  for (;;) {
    std::size_t end = 0;
    while (end < s.size() && !sep(s[end])) ++end;
    std::string_view seg = s.substr(0, end);
    bool last = end == s.size();
    // ".." drops the previous segment, and as the last segment it leaves an empty one to keep the
    // trailing slash: "/a/b/.." becomes "/a/". Surplus ".." at the root does nothing.
    if (double_dot(seg)) {
      // A file URL's drive can't be climbed out of: "/C:/.." stays "/C:/".
      bool keep_drive = url.scheme == "file" && url.path.size() == 1 && windows_drive_letter(url.path[0], true);
      if (!url.path.empty() && !keep_drive) url.path.pop_back();
      if (last) url.path.emplace_back();
    } else if (single_dot(seg)) {
      if (last) url.path.emplace_back();
    } else {
      std::string enc = encode(seg, Set::path);
      // '|' is not escaped in paths, so the text is still two characters here and "C|" can be
      // stored as "C:".
      if (url.scheme == "file" && url.path.empty() && windows_drive_letter(enc, false)) enc[1] = ':';
      url.path.push_back(std::move(enc));
    }
    if (last) break;
    s.remove_prefix(end + 1);
  }
}

}  // namespace

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

std::optional<std::uint16_t> default_port(std::string_view s) {
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  if (s == "ftp") return 21;
  return std::nullopt;
}

std::string Host::serialize() const {
  switch (kind) {
    case HostKind::ipv4:
      return std::to_string(ipv4 >> 24) + "." + std::to_string((ipv4 >> 16) & 255) + "." +
             std::to_string((ipv4 >> 8) & 255) + "." + std::to_string(ipv4 & 255);
    case HostKind::ipv6:
      return "[" + ipv6_text(ipv6) + "]";
    case HostKind::empty:
      return "";
    default:
      return name;
  }
}

// Brackets mean IPv6 for any scheme. Otherwise a non-special scheme keeps its host as opaque text,
// possibly empty, while a special one needs a domain or IPv4 address.
std::optional<Host> parse_host(std::string_view input, bool special) {
  Host h;
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return std::nullopt;
    h.kind = HostKind::ipv6;
    h.ipv6 = *v6;
    return h;
  }
  if (!special) {
    for (char c : input)
      if (c != '%' && forbidden_host(static_cast<unsigned char>(c))) return std::nullopt;
    h.kind = input.empty() ? HostKind::empty : HostKind::opaque;
    h.name = encode(input, Set::c0);
    return h;
  }
  if (input.empty()) return std::nullopt;
  // Decoding and IDNA mapping come before the checks, so the checks see the final characters:
  // "a%2Fb" is refused for its '/', and fullwidth digits count as a number.
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return std::nullopt;
  for (char c : *ascii)
    if (forbidden_domain(static_cast<unsigned char>(c))) return std::nullopt;
  if (ends_in_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::nullopt;
    h.kind = HostKind::ipv4;
    h.ipv4 = *v4;
    return h;
  }
  h.kind = HostKind::domain;
  h.name = std::move(*ascii);
  return h;
}

bool Url::special() const { return is_special_scheme(scheme); }

std::optional<Url> parse(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines go
  // wherever they are.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string text;
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  std::string_view s = text;

  Url url;
  if (s.empty() || !is_alpha(s[0])) return std::nullopt;
  std::size_t colon = 0;
  while (colon < s.size() && (is_alpha(s[colon]) || is_digit(s[colon]) || s[colon] == '+' || s[colon] == '-' ||
                              s[colon] == '.'))
    ++colon;
  if (colon == s.size() || s[colon] != ':') return std::nullopt;
  for (char c : s.substr(0, colon)) url.scheme += lower(c);
  s.remove_prefix(colon + 1);
  const bool special = url.special();

  // Fragment and query come off the end first: nothing before them can hold
  // a '#', and only the path and host come before a '?'.
  if (auto hash = s.find('#'); hash != std::string_view::npos) {
    url.fragment = encode(s.substr(hash + 1), Set::fragment);
    s = s.substr(0, hash);
  }
  // Optional, so that "x?" keeps an empty query and href writes its '?' back.
  std::optional<std::string_view> query;
  if (auto q = s.find('?'); q != std::string_view::npos) {
    query = s.substr(q + 1);
    s = s.substr(0, q);
  }
  auto slash = [&](char c) { return c == '/' || (special && c == '\\'); };

  bool has_authority = false;
  if (url.scheme == "file") {
    if (s.size() >= 2 && slash(s[0]) && slash(s[1])) {
      s.remove_prefix(2);
      has_authority = true;
    } else {
      url.host = Host{};
    }
  } else if (special) {
    while (!s.empty() && slash(s[0])) s.remove_prefix(1);
    has_authority = true;
  } else if (s.size() >= 2 && s[0] == '/' && s[1] == '/') {
    s.remove_prefix(2);
    has_authority = true;
  }

  if (has_authority) {
    std::size_t end = 0;
    while (end < s.size() && !slash(s[end])) ++end;
    std::string_view auth = s.substr(0, end);
    s.remove_prefix(end);
    if (url.scheme == "file") {
      // file URLs take no credentials or port; a drive letter is a path.
      if (windows_drive_letter(auth, false)) {
        url.host = Host{};
        std::string rest = std::string("/") + std::string(auth) + std::string(s);
        parse_path(url, rest);
        // This branch returns early, so it must store the query itself.
        if (query) url.query = encode(*query, Set::special_query);
        return url;
      }
      auto host = parse_host(auth, true);
      if (auth.empty()) host = Host{};
      if (!host) return std::nullopt;
      if (host->kind == HostKind::domain && host->name == "localhost") host = Host{};
      url.host = std::move(*host);
    } else {
      // The last '@' ends the credentials; earlier ones are escaped, so "a@b@host" has the
      // username "a%40b".
      if (auto at = auth.rfind('@'); at != std::string_view::npos) {
        std::string_view info = auth.substr(0, at);
        auth.remove_prefix(at + 1);
        auto c = info.find(':');
        url.username = encode(info.substr(0, c), Set::userinfo);
        if (c != std::string_view::npos) url.password = encode(info.substr(c + 1), Set::userinfo);
        if (auth.empty()) return std::nullopt;
      }
      // The port's ':' is the last one outside brackets.
      std::string_view host_text = auth;
      std::optional<std::string_view> port_text;
      bool in_brackets = false;
      // Colons inside brackets belong to an IPv6 address. The scan stops at the first one outside,
      // so "a:1:2" gives the port text "1:2", which fails the digit check.
      for (std::size_t i = 0; i < auth.size(); ++i) {
        if (auth[i] == '[') in_brackets = true;
        else if (auth[i] == ']') in_brackets = false;
        else if (auth[i] == ':' && !in_brackets) {
          host_text = auth.substr(0, i);
          port_text = auth.substr(i + 1);
          break;
        }
      }
      if (special && host_text.empty()) return std::nullopt;
      if (port_text && host_text.empty()) return std::nullopt;
      auto host = parse_host(host_text, special);
      if (!host) return std::nullopt;
      url.host = std::move(*host);
      if (port_text && !port_text->empty()) {
        std::uint32_t port = 0;
        for (char c : *port_text) {
          if (!is_digit(c)) return std::nullopt;
          port = port * 10 + (c - '0');
          // Checked after every digit, so a long port can't overflow.
          if (port > 65535) return std::nullopt;
        }
        if (default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
      }
    }
    if (special) {
      parse_path(url, s.empty() ? std::string_view("/") : s);
    } else {
      parse_path(url, s);
    }
  } else if (!special && (s.empty() || s[0] != '/')) {
    // No authority and no leading slash, as in "mailto:a@b": the rest is kept whole, without
    // segments or dot handling.
    url.opaque_path = encode(s, Set::c0);
  } else {
    parse_path(url, s);
  }

  if (query) url.query = encode(*query, special ? Set::special_query : Set::query);
  return url;
}

std::string Url::without_query() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host->serialize();
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    // Without a host, a path starting with an empty segment would print as "//a" and be read back
    // as a host. Writing "/.//a" avoids that, and parse_path drops the dot again.
    out += "/.";
  }
  if (opaque_path) {
    out += *opaque_path;
  } else {
    for (const std::string& seg : path) out += "/" + seg;
  }
  return out;
}

std::string Url::href() const {
  std::string out = without_query();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// Gives the text "null" for file URLs, non-special schemes and a missing host, so two such results
// being equal doesn't mean a shared origin. Credentials are left out.
std::string Url::origin() const {
  if (scheme == "file" || !special() || !host) return "null";
  std::string out = scheme + "://" + host->serialize();
  if (port) out += ":" + std::to_string(*port);
  return out;
}

}  // namespace lumenarch::net::url
