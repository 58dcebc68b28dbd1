#pragma once
// Semantic versions (MAJOR.MINOR.PATCH with optional pre-release and build
// parts), compared by precedence: the build part never counts.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumenarch::base {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers; empty: a release
  std::string build;

  // None when `text` is not a semantic version (no leading "v", no spaces).
  static std::optional<SemVer> parse(std::string_view text);
  std::string to_string() const;

  std::strong_ordering operator<=>(const SemVer& other) const;
  bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }
};

}  // namespace lumenarch::base
