#pragma once
// Enumerations written and read as texts. A record module gives its enum a
// table, found by argument-dependent lookup:
//
//   enum class Theme { Light, Dark };
//   inline const json::EnumInfo& json_enum(std::type_identity<Theme>) {
//     static const json::EnumInfo info = json::make_enum<Theme>(
//         {{"light", Theme::Light}, {"dark", Theme::Dark}});
//     return info;
//   }
//
// The table lists the texts in declaration order; that order is the order
// of the name list in "unknown variant `x`, expected …".

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace lumenarch::json {

struct EnumInfo {
  std::vector<std::string_view> names;
  std::vector<std::int64_t> values;

  std::optional<std::int64_t> value_of(std::string_view name) const {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return values[i];
    return std::nullopt;
  }
  std::string_view text(std::int64_t value) const {
    for (std::size_t i = 0; i < values.size(); ++i)
      if (values[i] == value) return names[i];
    return {};
  }
};

template <class E>
EnumInfo make_enum(std::initializer_list<std::pair<std::string_view, E>> entries) {
  EnumInfo info;
  for (const auto& [name, value] : entries) {
    info.names.push_back(name);
    info.values.push_back(static_cast<std::int64_t>(value));
  }
  return info;
}

template <class E>
concept TextEnum = std::is_enum_v<E> && requires { json_enum(std::type_identity<E>{}); };

template <TextEnum E>
const EnumInfo& enum_info() {
  return json_enum(std::type_identity<E>{});
}

// The text of an enumeration value.
template <TextEnum E>
std::string_view enum_text(E e) {
  return enum_info<E>().text(static_cast<std::int64_t>(e));
}

// The value named by `text` exactly (case-sensitive), if any.
template <TextEnum E>
std::optional<E> enum_from_text(std::string_view text) {
  if (auto v = enum_info<E>().value_of(text)) return static_cast<E>(*v);
  return std::nullopt;
}

}  // namespace lumenarch::json
