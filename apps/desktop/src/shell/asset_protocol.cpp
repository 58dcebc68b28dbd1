/*
 * Maps a request path to a regular file on disk that the scope admits, and works out a content
 * type and a byte range from text alone. resolve() decodes the path through percent_decode, checks
 * it against the scope as written, follows its links and checks the real path again before it
 * reports a size. A stage that fails ends the request with its own status, 403 for the scope and
 * 404 for the rest. parse_range needs a file size such as the one resolve() reports. Nothing is
 * kept here between calls; the allow-list lives in the scope.
 */
#include "shell/asset_protocol.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

namespace lumenarch::shell::asset_protocol {
namespace fs = std::filesystem;

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Compares whole components, so /a/b holds /a/b/c and /a/b itself but not /a/bc, which a plain
// string prefix test would let in. Both paths must already be resolved, since ".." is compared
// like any other name.
bool within(const fs::path& dir, const fs::path& p) {
  auto d = dir.begin(), de = dir.end();
  auto q = p.begin(), qe = p.end();
  for (; d != de; ++d, ++q)
    if (q == qe || *d != *q) return false;
  return true;
}

// The whole text must be digits: a sign, an inner blank or trailing letters fail, and so does a
// number too large for 64 bits.
bool read_number(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Two more characters must follow the percent sign: in "%4" i + 2 equals the size and the
      // text is refused, while "%41" passes and gives 'A'.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // Tested after decoding, so a literal NUL and %00 are both refused; a system call would end
    // the path at that byte.
    if (c == '\0') return std::nullopt;
    out.push_back(c);
  }
  return out;
}

std::string_view content_type_for(std::string_view path) {
  // Must stay sorted by lower-case extension for the binary search below; an entry out of order
  // might not be found.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 31> kTypes{{
      {"avif", "image/avif"},       {"bmp", "image/bmp"},
      {"css", "text/css"},          {"gif", "image/gif"},
      {"heic", "image/heic"},       {"htm", "text/html"},
      {"html", "text/html"},        {"ico", "image/x-icon"},
      {"jpeg", "image/jpeg"},       {"jpg", "image/jpeg"},
      {"js", "text/javascript"},    {"json", "application/json"},
      {"m4v", "video/mp4"},         {"map", "application/json"},
      {"mjs", "text/javascript"},   {"mov", "video/quicktime"},
      {"mp3", "audio/mpeg"},        {"mp4", "video/mp4"},
      {"ogg", "audio/ogg"},         {"otf", "font/otf"},
      {"pdf", "application/pdf"},   {"png", "image/png"},
      {"svg", "image/svg+xml"},     {"tif", "image/tiff"},
      {"tiff", "image/tiff"},       {"ttf", "font/ttf"},
      {"txt", "text/plain"},        {"wasm", "application/wasm"},
      {"webm", "video/webm"},       {"webp", "image/webp"},
      {"woff2", "font/woff2"},
  }};
  // Only the last component is searched for a dot, so "/a.png/readme" has no extension.
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto it = std::lower_bound(kTypes.begin(), kTypes.end(), ext, [](const auto& e, const std::string& k) { return e.first < k; });
  if (it == kTypes.end() || it->first != ext) return "application/octet-stream";
  return it->second;
}

RangeRead parse_range(std::string_view header, std::uint64_t size, ByteRange& out) {
  header = trim(header);
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return RangeRead::None;
  std::string_view spec = trim(header.substr(kUnit.size()));
  if (spec.find(',') != std::string_view::npos) return RangeRead::None;
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeRead::None;
  std::string_view a = trim(spec.substr(0, dash)), b = trim(spec.substr(dash + 1));
  std::uint64_t first = 0, last = 0;
  if (a.empty()) {
    // The last n bytes.
    if (!read_number(b, last)) return RangeRead::None;
    // Neither an empty suffix nor an empty file has a byte to send; the test also keeps size - 1
    // below from wrapping round.
    if (last == 0 || size == 0) return RangeRead::Unsatisfiable;
    // For 1000 bytes, "bytes=-200" gives 800 to 999; a suffix of 5000 is cut to the size and gives
    // 0 to 999.
    out = {size - std::min(last, size), size - 1};
    return RangeRead::Satisfiable;
  }
  if (!read_number(a, first)) return RangeRead::None;
  if (b.empty()) last = size == 0 ? 0 : size - 1;
  else if (!read_number(b, last)) return RangeRead::None;
  // Only a written end can make the range malformed. With "bytes=1000-" on 1000 bytes the derived
  // last is 999, below first, yet the answer has to be Unsatisfiable, not None.
  if (!b.empty() && last < first) return RangeRead::None;
  if (first >= size) return RangeRead::Unsatisfiable;
  // first is below size here, so size - 1 cannot wrap; "bytes=900-5000" on 1000 bytes becomes 900
  // to 999.
  out = {first, std::min(last, size - 1)};
  return RangeRead::Satisfiable;
}

Resolved resolve(const AssetScope& scope, std::string_view request_path) {
  Resolved r;
  // The page writes the absolute path encoded as one component.
  if (request_path.starts_with('/')) request_path.remove_prefix(1);
  auto decoded = percent_decode(request_path);
  if (!decoded || decoded->empty()) return {404, {}, 0};
  // The encoded form already decodes to "/home/a.png"; the plain form lost its slash above and
  // gets it back here.
  if (decoded->front() != '/') decoded->insert(decoded->begin(), '/');
  fs::path lexical(*decoded);
  // Nothing outside the scope is looked at, not even whether it exists.
  if (!scope.is_allowed(lexical)) return {403, {}, 0};
  std::error_code ec;
  fs::path real = fs::canonical(lexical, ec);
  if (ec) return {404, {}, 0};
  // The few folders first, then the allowed file the request named, and
  // only then every allowed file: each costs a look-up on disk, and a
  // library may refer to thousands of files outside it.
  auto in_a_folder = [&] {
    for (const fs::path& d : scope.directories()) {
      std::error_code e;
      // The folder's own links are resolved too, since real has none left: a scope folder that is
      // itself a link would otherwise not match.
      fs::path dir = fs::weakly_canonical(d, e);
      if (!e && within(dir, real)) return true;
    }
    return false;
  };
  if (!in_a_folder() && !scope.names_file(lexical, real)) return {403, {}, 0};
  struct stat st{};
  if (::stat(real.c_str(), &st) != 0) return {404, {}, 0};
  // A folder inside the scope passes both scope checks, so it is turned away here, as are pipes
  // and devices.
  if (!S_ISREG(st.st_mode)) return {404, {}, 0};
  r.file = std::move(real);
  r.size = static_cast<std::uint64_t>(st.st_size);
  return r;
}

}  // namespace lumenarch::shell::asset_protocol
