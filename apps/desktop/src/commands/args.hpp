#pragma once
// Declared command arguments. Each command reads its arguments into a small
// struct that lists its fields once:
//
//   struct CreateFolderArgs {
//     std::string name;
//     std::optional<std::string> parent_id;
//     static const ArgsInfo& args();
//   };
//
//   const ArgsInfo& CreateFolderArgs::args() {
//     using A = CreateFolderArgs;
//     static const ArgsInfo info = args_info<A>({required<&A::name>("name"), optional<&A::parent_id>("parentId")});
//     return info;
//   }
//
// The list decodes a call field by field in declared order, the first
// failure being the answer (the texts of json::CommandArgs), and describes
// the command in the command reference.
#include <concepts>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/command_args.hpp"
#include "json/reader.hpp"
#include "json/write.hpp"

namespace lumenarch::commands {

using json::Presence;

struct ArgField {
  std::string_view key;
  // Required: present and read strictly. Optional: a std::optional member,
  // absent or null is none. Defaulted: absent or null keeps the member's
  // initial value.
  Presence presence = Presence::Required;
  std::string type;       // as the reader names it: "a string", "i64", "a sequence", …
  std::string item;       // what a sequence or map holds; empty otherwise
  std::string fallback;   // a defaulted field's initial value, as JSON
  const json::RecordInfo& (*record)() = nullptr;   // the record it reads at its core, if any
  const json::EnumInfo& (*enumeration)() = nullptr;  // the enumeration it reads at its core, if any
  std::expected<void, std::string> (*read)(const json::CommandArgs& args, std::string_view key, void* out) = nullptr;
  bool path = false;  // names a file or folder: a NUL in it is refused
};

struct ArgsInfo {
  std::vector<ArgField> fields;
};

template <class A>
concept DeclaredArgs = std::is_default_constructible_v<A> && requires {
  { A::args() } -> std::same_as<const ArgsInfo&>;
};

namespace detail {

template <auto Member>
using member_of = json::detail::member_traits<decltype(Member)>;

template <class T>
struct unwrapped {
  using type = T;
};
template <class T>
struct unwrapped<std::optional<T>> {
  using type = T;
};

inline constexpr std::string_view kNulInPath = json::kNulInPath;

template <auto Member, Presence P, bool Path = false>
std::expected<void, std::string> read_field(const json::CommandArgs& args, std::string_view key, void* out) {
  using C = typename member_of<Member>::record;
  using M = typename member_of<Member>::type;
  M& member = static_cast<C*>(out)->*Member;
  if constexpr (P == Presence::Required) {
    auto v = args.required<M>(key);
    if (!v) return std::unexpected(std::move(v).error());
    member = std::move(*v);
  } else {
    auto v = args.optional<typename unwrapped<M>::type>(key);
    if (!v) return std::unexpected(std::move(v).error());
    // Optional: none is none. Defaulted: none keeps the initial value.
    if constexpr (P == Presence::Optional) member = std::move(*v);
    else if (*v) member = std::move(**v);
  }
  if constexpr (Path) {
    if (json::detail::has_nul(member)) return std::unexpected(args.invalid(key, kNulInPath));
  }
  return {};
}

template <auto Member, Presence P, bool Path = false>
ArgField field(std::string_view key) {
  using C = typename member_of<Member>::record;
  using M = typename member_of<Member>::type;
  static_assert(P != Presence::Optional || json::detail::is_optional<M>::value,
                "an optional argument is a std::optional member");
  ArgField f;
  f.key = key;
  f.presence = P;
  // The default is written by the JSON writer below, which knows every argument type.
  json::FieldDoc doc = json::field_doc<Member>(Presence::Required);
  f.type = std::move(doc.type);
  f.item = std::move(doc.item);
  if constexpr (P == Presence::Defaulted) f.fallback = json::to_json_string(C{}.*Member);
  f.record = doc.record;
  f.enumeration = doc.enumeration;
  f.read = &read_field<Member, P, Path>;
  f.path = Path;
  return f;
}

}  // namespace detail

template <auto Member>
ArgField required(std::string_view key) {
  return detail::field<Member, Presence::Required>(key);
}
template <auto Member>
ArgField optional(std::string_view key) {
  return detail::field<Member, Presence::Optional>(key);
}
template <auto Member>
ArgField defaulted(std::string_view key) {
  return detail::field<Member, Presence::Defaulted>(key);
}

// The same for arguments used as file paths (a text, or texts): one with an
// embedded NUL is refused.
template <auto Member>
ArgField required_path(std::string_view key) {
  return detail::field<Member, Presence::Required, true>(key);
}
template <auto Member>
ArgField optional_path(std::string_view key) {
  return detail::field<Member, Presence::Optional, true>(key);
}
template <auto Member>
ArgField defaulted_path(std::string_view key) {
  return detail::field<Member, Presence::Defaulted, true>(key);
}

template <class A>
ArgsInfo args_info(std::initializer_list<ArgField> fields) {
  static_assert(std::is_default_constructible_v<A>, "arguments are read into a default-constructed struct");
  return ArgsInfo{std::vector<ArgField>(fields)};
}

// Reads `A` field by field in declared order; the first failure is the
// answer.
std::expected<void, std::string> read_args(const ArgsInfo& info, const json::CommandArgs& args, void* out);

template <DeclaredArgs A>
json::ArgResult<A> decode_args(const json::CommandArgs& args) {
  A out{};
  if (auto s = read_args(A::args(), args, &out); !s) return std::unexpected(std::move(s).error());
  return out;
}

}  // namespace lumenarch::commands
