#pragma once
// The record-reader kit. A record type describes its fields once; the same
// description reads the record from a parsed Value (keys in ascending byte
// order, a repeated key already collapsed, no positions) and straight from
// text (document order, "duplicate field `x`", positions in every error).
//
//   struct AssetSnapshotV1 {
//     std::string name;
//     std::optional<std::uint32_t> width;
//     std::optional<std::uint32_t> height;
//     static const json::RecordInfo& json_record();
//   };
//
//   const json::RecordInfo& AssetSnapshotV1::json_record() {
//     using R = AssetSnapshotV1;
//     static const auto info = json::record<R>("AssetSnapshotV1", json::Unknown::Reject, {
//         json::required<&R::name>("name"),
//         json::optional<&R::width>("width"),
//         json::optional<&R::height>("height"),
//     });
//     return info;
//   }
//
//   json::ReadResult<AssetSnapshotV1> s = json::from_value<AssetSnapshotV1>(v);
//   json::ReadResult<AssetSnapshotV1> t = json::from_text<AssetSnapshotV1>(text);
//
// Reading starts from a default-constructed record, so a defaulted field
// keeps its member initializer when absent. Field types: std::string
// ("a string"), bool ("a boolean"), double ("f64"), float ("f32"),
// std::int64_t ("i64"), std::int32_t ("i32"), std::uint8_t/16/32/64
// ("u8" …), std::vector<T> ("a sequence"), std::map<std::string, T>
// ("a map"), std::optional<T>, json::Value (anything), enums with a
// json_enum table ("string or map"), and records with json_record().
// A field needing its own rule uses json::custom with a function that
// reads a Value.

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/display.hpp"
#include "json/enum.hpp"
#include "json/error.hpp"
#include "json/text_reader.hpp"
#include "json/value.hpp"

namespace lumenarch::json {

// What a record does with keys it does not declare.
enum class Unknown { Ignore, Reject };

// Required: must be present (and, unless the type is optional, not null).
// Optional: std::optional member; absent or null is none; in the array
//           form it still needs its element.
// Defaulted: absent keeps the default; may be left off the end of the
//           array form; present values are read strictly (null only when
//           the member is a std::optional).
enum class Presence : std::uint8_t { Required, Optional, Defaulted };

struct RecordInfo;

// What a field holds, for references written from the descriptions: its
// type as the reader names it, what a sequence or map holds, a defaulted
// field's initial value as JSON (empty when it has no short form), and the
// record or enumeration it reads at its core, if any.
struct FieldDoc {
  std::string type;
  std::string item;
  std::string fallback;
  const RecordInfo& (*record)() = nullptr;
  const EnumInfo& (*enumeration)() = nullptr;
  bool path = false;  // names a file or folder: a NUL in it is refused
};

struct FieldInfo {
  std::string_view key;
  Presence presence = Presence::Required;
  ReadStatus (*from_value)(const Value& v, void* record) = nullptr;
  ReadStatus (*from_text)(TextReader& r, void* record) = nullptr;
  FieldDoc doc;
};

struct RecordInfo {
  std::string_view name;
  Unknown unknown = Unknown::Ignore;
  std::vector<FieldInfo> fields;
  std::vector<std::string_view> keys;  // field names in declaration order
  std::string expecting;               // "struct Name"
  std::string length_text;             // "struct Name with N elements"

  const FieldInfo* field(std::string_view key, std::size_t* index) const;
};

RecordInfo make_record(std::string_view name, Unknown unknown, std::initializer_list<FieldInfo> fields);

// The engine: reads into a default-constructed record at `record`.
ReadStatus read_record(const RecordInfo& info, const Value& v, void* record);
ReadStatus read_record(const RecordInfo& info, TextReader& r, void* record);

template <class T>
concept Record = requires { { T::json_record() } -> std::same_as<const RecordInfo&>; };

// Type-level readers (defined below).
template <class T>
ReadStatus read_into(const Value& v, T& out);
template <class T>
ReadStatus read_into(TextReader& r, T& out);

// Primitive readers (from a value).
ReadStatus read_string(const Value& v, std::string& out);
ReadStatus read_bool(const Value& v, bool& out);
ReadStatus read_f64(const Value& v, double& out);
ReadStatus read_f32(const Value& v, float& out);
ReadStatus read_signed(const Value& v, std::int64_t min, std::int64_t max, std::string_view expected, std::int64_t& out);
ReadStatus read_unsigned(const Value& v, std::uint64_t max, std::string_view expected, std::uint64_t& out);
ReadStatus read_enum(const Value& v, const EnumInfo& info, std::int64_t& out);
// Text forms of the scalar readers: `accepts` tells whether the peeked
// first byte starts a token of the type; then the token is read as a value
// and checked by `check`.
enum class Token { String, Bool, Number };
ReadResult<Value> read_token(TextReader& r, Token token, std::string_view expected);
ReadStatus read_enum_text(TextReader& r, const EnumInfo& info, std::int64_t& out);

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class T, class C, class A>
struct is_string_map<std::map<std::string, T, C, A>> : std::true_type {};

template <class M>
struct member_traits;
template <class C, class M>
struct member_traits<M C::*> {
  using record = C;
  using type = M;
};

template <class T>
constexpr std::string_view unsigned_name() {
  if constexpr (sizeof(T) == 1) return "u8";
  else if constexpr (sizeof(T) == 2) return "u16";
  else if constexpr (sizeof(T) == 4) return "u32";
  else return "u64";
}
template <class T>
constexpr std::string_view signed_name() {
  if constexpr (sizeof(T) == 1) return "i8";
  else if constexpr (sizeof(T) == 2) return "i16";
  else if constexpr (sizeof(T) == 4) return "i32";
  else return "i64";
}
template <class T>
ReadStatus check_scalar(const Value& v, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    return read_string(v, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    return read_bool(v, out);
  } else if constexpr (std::is_same_v<T, double>) {
    return read_f64(v, out);
  } else if constexpr (std::is_same_v<T, float>) {
    return read_f32(v, out);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    std::int64_t x = 0;
    auto s = read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), signed_name<T>(), x);
    if (s) out = static_cast<T>(x);
    return s;
  } else {
    static_assert(std::is_integral_v<T>);
    std::uint64_t x = 0;
    auto s = read_unsigned(v, std::numeric_limits<T>::max(), unsigned_name<T>(), x);
    if (s) out = static_cast<T>(x);
    return s;
  }
}
template <class T>
constexpr Token token_of() {
  if constexpr (std::is_same_v<T, std::string>) return Token::String;
  else if constexpr (std::is_same_v<T, bool>) return Token::Bool;
  else return Token::Number;
}
template <class T>
constexpr std::string_view expected_of() {
  if constexpr (std::is_same_v<T, std::string>) return "a string";
  else if constexpr (std::is_same_v<T, bool>) return "a boolean";
  else if constexpr (std::is_same_v<T, double>) return "f64";
  else if constexpr (std::is_same_v<T, float>) return "f32";
  else if constexpr (std::is_signed_v<T>) return signed_name<T>();
  else return unsigned_name<T>();
}

ReadStatus text_null_or(TextReader& r, bool& is_null);
ReadStatus text_seq_begin(TextReader& r);
ReadStatus text_seq_end(TextReader& r, ReadStatus body);
ReadStatus text_map_begin(TextReader& r);
ReadStatus text_map_end(TextReader& r, ReadStatus body);
}  // namespace detail

template <class T>
ReadStatus read_into(const Value& v, T& out) {
  if constexpr (std::is_same_v<T, Value>) {
    out = v;
    return {};
  } else if constexpr (detail::is_optional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    typename T::value_type inner{};
    if (auto s = read_into(v, inner); !s) return s;
    out = std::move(inner);
    return {};
  } else if constexpr (Record<T>) {
    return read_record(T::json_record(), v, &out);
  } else if constexpr (TextEnum<T>) {
    std::int64_t x = 0;
    if (auto s = read_enum(v, enum_info<T>(), x); !s) return s;
    out = static_cast<T>(x);
    return {};
  } else if constexpr (detail::is_vector<T>::value) {
    if (!v.is_array()) return read_error(invalid_type_of(v, "a sequence"));
    T result;
    result.reserve(v.as_array().size());
    for (const Value& item : v.as_array()) {
      typename T::value_type x{};
      if (auto s = read_into(item, x); !s) return s;
      result.push_back(std::move(x));
    }
    out = std::move(result);
    return {};
  } else if constexpr (detail::is_string_map<T>::value) {
    if (!v.is_object()) return read_error(invalid_type_of(v, "a map"));
    T result;
    for (const Member& m : v.as_object()) {
      typename T::mapped_type x{};
      if (auto s = read_into(m.value, x); !s) return s;
      result.insert_or_assign(m.key, std::move(x));
    }
    out = std::move(result);
    return {};
  } else {
    return detail::check_scalar(v, out);
  }
}

template <class T>
ReadStatus read_into(TextReader& r, T& out) {
  if constexpr (std::is_same_v<T, Value>) {
    auto v = r.parse_value();
    if (!v) return std::unexpected(std::move(v).error());
    out = std::move(*v);
    return {};
  } else if constexpr (detail::is_optional<T>::value) {
    bool is_null = false;
    if (auto s = detail::text_null_or(r, is_null); !s) return s;
    if (is_null) {
      out.reset();
      return {};
    }
    typename T::value_type inner{};
    if (auto s = read_into(r, inner); !s) return s;
    out = std::move(inner);
    return {};
  } else if constexpr (Record<T>) {
    return read_record(T::json_record(), r, &out);
  } else if constexpr (TextEnum<T>) {
    std::int64_t x = 0;
    if (auto s = read_enum_text(r, enum_info<T>(), x); !s) return s;
    out = static_cast<T>(x);
    return {};
  } else if constexpr (detail::is_vector<T>::value) {
    auto p = r.peek();
    if (!p) return std::unexpected(r.peek_error(Syntax::EofWhileParsingValue));
    if (*p != '[') return std::unexpected(r.invalid_type("a sequence"));
    if (auto s = detail::text_seq_begin(r); !s) return s;
    T result;
    auto body = [&]() -> ReadStatus {
      bool first = true;
      for (;;) {
        auto more = r.seq_next(first);
        if (!more) return std::unexpected(std::move(more).error());
        if (!*more) return {};
        typename T::value_type x{};
        if (auto s = read_into(r, x); !s) return s;
        result.push_back(std::move(x));
      }
    }();
    if (auto s = detail::text_seq_end(r, std::move(body)); !s) return s;
    out = std::move(result);
    return {};
  } else if constexpr (detail::is_string_map<T>::value) {
    auto p = r.peek();
    if (!p) return std::unexpected(r.peek_error(Syntax::EofWhileParsingValue));
    if (*p != '{') return std::unexpected(r.invalid_type("a map"));
    if (auto s = detail::text_map_begin(r); !s) return s;
    T result;
    auto body = [&]() -> ReadStatus {
      bool first = true;
      for (;;) {
        auto key = r.map_next_key(first);
        if (!key) return std::unexpected(std::move(key).error());
        if (!*key) return {};
        if (auto s = r.map_colon(); !s) return s;
        typename T::mapped_type x{};
        if (auto s = read_into(r, x); !s) return s;
        result.insert_or_assign(std::move(**key), std::move(x));
      }
    }();
    if (auto s = detail::text_map_end(r, std::move(body)); !s) return s;
    out = std::move(result);
    return {};
  } else {
    auto v = read_token(r, detail::token_of<T>(), detail::expected_of<T>());
    if (!v) return std::unexpected(std::move(v).error());
    if (auto s = detail::check_scalar(*v, out); !s) return std::unexpected(r.fix(std::move(s).error()));
    return {};
  }
}

// The name the reader gives a type in its "expected …" texts: "a string",
// "i64", "a sequence", "a map", "struct Name", …; an optional is named by
// what it holds.
template <class T>
std::string type_name() {
  if constexpr (std::is_same_v<T, Value>) return "any value";
  else if constexpr (detail::is_optional<T>::value) return type_name<typename T::value_type>();
  else if constexpr (Record<T>) return T::json_record().expecting;
  else if constexpr (TextEnum<T>) return "string or map";
  else if constexpr (detail::is_vector<T>::value) return "a sequence";
  else if constexpr (detail::is_string_map<T>::value) return "a map";
  else return std::string(detail::expected_of<T>());
}

namespace detail {

// What a field reads at its core, through optionals, sequences and maps.
template <class T>
struct core_of {
  using type = T;
};
template <class T>
struct core_of<std::optional<T>> : core_of<T> {};
template <class T, class A>
struct core_of<std::vector<T, A>> : core_of<T> {};
template <class T, class C, class A>
struct core_of<std::map<std::string, T, C, A>> : core_of<T> {};

template <class T>
std::string item_name() {
  if constexpr (is_optional<T>::value) return item_name<typename T::value_type>();
  else if constexpr (is_vector<T>::value) return type_name<typename T::value_type>();
  else if constexpr (is_string_map<T>::value) return type_name<typename T::mapped_type>();
  else return {};
}

std::string json_string_text(std::string_view s);
std::string json_float_text(double v);
std::string json_value_text(const Value& v);

// A member's initial value as JSON, where it has a short form.
template <class T>
std::string initial_text(const T& v) {
  if constexpr (std::is_same_v<T, Value>) return json_value_text(v);
  else if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
  else if constexpr (std::is_same_v<T, std::string>) return json_string_text(v);
  else if constexpr (std::is_floating_point_v<T>) return json_float_text(static_cast<double>(v));
  else if constexpr (std::is_integral_v<T>) return std::to_string(v);
  else if constexpr (TextEnum<T>) return json_string_text(enum_text(v));
  else if constexpr (is_optional<T>::value) return v ? initial_text(*v) : std::string("null");
  else if constexpr (is_vector<T>::value) return v.empty() ? std::string("[]") : std::string();
  else if constexpr (is_string_map<T>::value) return v.empty() ? std::string("{}") : std::string();
  else return {};
}

}  // namespace detail

template <auto Member>
FieldDoc field_doc(Presence presence) {
  using Traits = detail::member_traits<decltype(Member)>;
  using C = typename Traits::record;
  using M = typename Traits::type;
  using Core = typename detail::core_of<M>::type;
  FieldDoc d;
  d.type = type_name<M>();
  d.item = detail::item_name<M>();
  if (presence == Presence::Defaulted) d.fallback = detail::initial_text(C{}.*Member);
  if constexpr (Record<Core>) d.record = &Core::json_record;
  if constexpr (TextEnum<Core>) d.enumeration = &enum_info<Core>;
  return d;
}

// Field descriptors. `Member` is a pointer to a data member of the record.
template <auto Member>
FieldInfo field(std::string_view key, Presence presence) {
  using Traits = detail::member_traits<decltype(Member)>;
  using C = typename Traits::record;
  FieldInfo f;
  f.key = key;
  f.presence = presence;
  f.from_value = [](const Value& v, void* rec) -> ReadStatus { return read_into(v, static_cast<C*>(rec)->*Member); };
  f.from_text = [](TextReader& r, void* rec) -> ReadStatus { return read_into(r, static_cast<C*>(rec)->*Member); };
  f.doc = field_doc<Member>(presence);
  return f;
}
template <auto Member>
FieldInfo required(std::string_view key) {
  return field<Member>(key, Presence::Required);
}
template <auto Member>
FieldInfo optional(std::string_view key) {
  static_assert(detail::is_optional<typename detail::member_traits<decltype(Member)>::type>::value,
                "an optional field is a std::optional member");
  return field<Member>(key, Presence::Optional);
}
template <auto Member>
FieldInfo defaulted(std::string_view key) {
  return field<Member>(key, Presence::Defaulted);
}
// A field read by `Fn`: ReadResult<M> Fn(const Value&), M the member type.
// From text the value is parsed first, and an error of `Fn` is placed after
// it.
template <auto Member, auto Fn>
FieldInfo custom(std::string_view key, Presence presence) {
  using Traits = detail::member_traits<decltype(Member)>;
  using C = typename Traits::record;
  FieldInfo f;
  f.key = key;
  f.presence = presence;
  f.doc = field_doc<Member>(presence);
  f.from_value = [](const Value& v, void* rec) -> ReadStatus {
    auto x = Fn(v);
    if (!x) return std::unexpected(std::move(x).error());
    static_cast<C*>(rec)->*Member = std::move(*x);
    return {};
  };
  f.from_text = [](TextReader& r, void* rec) -> ReadStatus {
    auto v = r.parse_value();
    if (!v) return std::unexpected(std::move(v).error());
    auto x = Fn(*v);
    if (!x) return std::unexpected(r.fix(std::move(x).error()));
    static_cast<C*>(rec)->*Member = std::move(*x);
    return {};
  };
  return f;
}

// The refusal of a path holding a NUL character: the system ends a path at
// its first NUL while our name logic reads on, so the two would name
// different files.
inline constexpr std::string_view kNulInPath = "a path must not contain a NUL character";

namespace detail {
inline bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }
template <class T>
bool has_nul(const std::vector<T>& v) {
  for (const T& item : v) {
    if (has_nul(item)) return true;
  }
  return false;
}
template <class T>
bool has_nul(const std::optional<T>& v) {
  return v && has_nul(*v);
}
}  // namespace detail

// A field naming a file or folder (a text, or texts): read as `field`, and
// one holding a NUL is refused.
template <auto Member>
FieldInfo path_field(std::string_view key, Presence presence) {
  using Traits = detail::member_traits<decltype(Member)>;
  using C = typename Traits::record;
  FieldInfo f = field<Member>(key, presence);
  f.doc.path = true;
  f.from_value = [](const Value& v, void* rec) -> ReadStatus {
    auto& m = static_cast<C*>(rec)->*Member;
    if (auto s = read_into(v, m); !s) return s;
    if (detail::has_nul(m)) return read_error(std::string(kNulInPath));
    return {};
  };
  f.from_text = [](TextReader& r, void* rec) -> ReadStatus {
    auto& m = static_cast<C*>(rec)->*Member;
    if (auto s = read_into(r, m); !s) return s;
    if (detail::has_nul(m)) return std::unexpected(r.fix(Error{std::string(kNulInPath)}));
    return {};
  };
  return f;
}
template <auto Member>
FieldInfo required_path(std::string_view key) {
  return path_field<Member>(key, Presence::Required);
}
template <auto Member>
FieldInfo optional_path(std::string_view key) {
  static_assert(detail::is_optional<typename detail::member_traits<decltype(Member)>::type>::value,
                "an optional field is a std::optional member");
  return path_field<Member>(key, Presence::Optional);
}
template <auto Member>
FieldInfo defaulted_path(std::string_view key) {
  return path_field<Member>(key, Presence::Defaulted);
}

template <class T>
RecordInfo record(std::string_view name, Unknown unknown, std::initializer_list<FieldInfo> fields) {
  static_assert(std::is_default_constructible_v<T>, "records are read into a default-constructed value");
  return make_record(name, unknown, fields);
}

// Reads any readable type from a parsed value (no positions).
template <class T>
ReadResult<T> from_value(const Value& v) {
  T out{};
  if (auto s = read_into(v, out); !s) return std::unexpected(std::move(s).error());
  return out;
}

// Reads any readable type from JSON text: one document, nothing but white
// space after it, positions in every error.
template <class T>
ReadResult<T> from_text(std::string_view text) {
  TextReader r(text);
  T out{};
  if (auto s = read_into(r, out); !s) return std::unexpected(std::move(s).error());
  if (auto s = r.finish(); !s) return std::unexpected(std::move(s).error());
  return out;
}

}  // namespace lumenarch::json
