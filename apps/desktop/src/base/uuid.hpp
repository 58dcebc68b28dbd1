#pragma once
// UUID text in the four forms that callers hand us: 32 hexadecimal digits,
// the hyphenated 8-4-4-4-12 form, that form in braces, and that form behind
// "urn:uuid:". Hexadecimal digits may be of either case.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumenarch::base {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};
  // Lower-case hyphenated form.
  std::string to_string() const;
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

std::optional<Uuid> parse_uuid(std::string_view text);
inline bool is_uuid(std::string_view text) { return parse_uuid(text).has_value(); }

}  // namespace lumenarch::base
