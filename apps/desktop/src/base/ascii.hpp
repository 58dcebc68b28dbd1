#pragma once
// ASCII-only text helpers for names that are ASCII by definition (column
// names, extensions, media types, keywords); other bytes compare as they are.

#include <string_view>

namespace lumenarch::base::ascii {

constexpr char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal when A-Z and a-z are taken as the same.
constexpr bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  }
  return true;
}

}  // namespace lumenarch::base::ascii
