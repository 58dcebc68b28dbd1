#pragma once
// The asset protocol's rules, free of any toolkit: which file a request
// names, whether the scope admits it, which bytes of it go out and as what
// type.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/asset_scope.hpp"

namespace lumenarch::shell::asset_protocol {

// %XX decoded; none for a malformed escape or a NUL byte.
std::optional<std::string> percent_decode(std::string_view text);
// By the name's extension; "application/octet-stream" when unknown.
std::string_view content_type_for(std::string_view path);

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};
enum class RangeRead { None, Satisfiable, Unsatisfiable };
// One range of a Range header ("bytes=a-b", "bytes=a-", "bytes=-n") over a
// file of `size` bytes. A header that is not one byte range is None: the
// whole file is served.
RangeRead parse_range(std::string_view header, std::uint64_t size, ByteRange& out);

// The file a request path names ("/%2Fhome%2Fa.png" or "/home/a.png").
struct Resolved {
  int status = 200;  // 200, 403 or 404
  std::filesystem::path file;  // the real file, links resolved
  std::uint64_t size = 0;
};
// The path must be admitted by the scope as written and once its links are
// resolved, so neither ".." nor a link can leave it.
Resolved resolve(const AssetScope& scope, std::string_view request_path);

}  // namespace lumenarch::shell::asset_protocol
