#pragma once
// Writers. `Writer` streams JSON into a string: compact by default (no
// white space), or the pretty form of the settings file (two-space indent,
// "key": value, empty containers as [] and {}, no final line break).
//
// Records write their keys in their own declared order:
//
//   void AssetRecord::to_json(json::Writer& w) const {
//     w.begin_object();
//     w.field("id", id);
//     w.field("ext", ext);            // std::optional: null when absent
//     w.field_if("fallback", fb);     // omitted when absent
//     w.end_object();
//   }
//
// Dynamic `Value`s come out with object keys in ascending byte order.
// Texts escape only the quotation mark, the backslash and control
// characters (\b \t \n \f \r, others as \u00xx); U+007F and all other
// characters are written as UTF-8. Floats use the shortest round-trip
// digits in the layout 0.1, 340.0, 1e16, 1e-7; NaN and infinities are null.

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/enum.hpp"
#include "json/value.hpp"

namespace lumenarch::json {

class Writer;

// A type that writes itself: `void to_json(json::Writer&) const`.
template <class T>
concept SelfWriting = requires(const T& t, Writer& w) { t.to_json(w); };

enum class Style { Compact, Pretty };

// Where a writer in shape mode sends the records it meets. It answers the
// name the shape refers to a record by; `type_id` is a text naming the type
// (unique per type), and `write_default` writes a default record, in shape
// mode, to the writer it is given.
class ShapeSink {
 public:
  virtual std::string record(std::string_view type_id, void (*write_default)(Writer&)) = 0;

 protected:
  ~ShapeSink() = default;
};

class Writer {
 public:
  explicit Writer(std::string& out, Style style = Style::Compact) : out_(out), style_(style) {}
  // Shape mode: in place of each value, its TypeScript type, taken from the
  // C++ type written where there is one (an optional is `T | null` whether
  // set or not) and from the calls made otherwise; records go to `sink`.
  // Keys written only when a value is set are not seen from a default record.
  Writer(std::string& out, ShapeSink& sink) : out_(out), style_(Style::Compact), shape_(&sink) {}

  // Scalars, each one value.
  void null();
  void boolean(bool b);
  void integer(std::int64_t v);
  void unsigned_integer(std::uint64_t v);
  void real(double v);  // non-finite as null
  void string(std::string_view s);
  // Already-encoded JSON written as one value.
  void raw(std::string_view json);

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The key of the next member; a comma goes before it unless it is the
  // object's first member.
  void key(std::string_view k);

  void value(const Value& v);

  // Typed values: strings, bool, integers, floats, std::optional (null when
  // empty), std::vector/std::span (arrays), std::map<std::string, T>
  // (objects in key order), Value, enums with a text table, and any type
  // with a to_json(Writer&) or write_json(Writer&) member.
  template <class T>
  void write(const T& v);

  template <class T>
  void field(std::string_view k, const T& v) {
    key(k);
    write(v);
  }
  // A member that is left out when the optional is empty.
  template <class T>
  void field_if(std::string_view k, const std::optional<T>& v) {
    if (shape_) return optional_field<T>(k);
    if (v) field(k, *v);
  }
  // A member that is left out when the list is empty.
  template <class T>
  void field_if_not_empty(std::string_view k, const std::vector<T>& v) {
    if (shape_) return optional_field<std::vector<T>>(k);
    if (!v.empty()) field(k, v);
  }

  std::string& out() { return out_; }
  // In shape mode: a value of TypeScript type `ts`, for a writer whose
  // default record cannot show it (a null that is a record when set, a
  // text drawn from a list).
  bool shaping() const { return shape_ != nullptr; }
  void typed(std::string_view ts);
  template <class T>
  void typed() {
    before_value();
    write_shape<std::remove_cvref_t<T>>();
    need_comma_ = true;
  }

 private:
  void before_value();
  void newline_indent();
  void shape_key(std::string_view k, bool optional);
  template <class T>
  void optional_field(std::string_view k) {
    shape_key(k, true);
    before_value();
    write_shape<std::remove_cvref_t<T>>();
    need_comma_ = true;
  }
  // The TypeScript type of a `U`, appended as is.
  template <class U>
  void write_shape();
  template <class T>
  static std::string_view shape_id() {
    return __PRETTY_FUNCTION__;
  }

  std::string& out_;
  Style style_;
  bool need_comma_ = false;
  bool after_key_ = false;
  int depth_ = 0;
  ShapeSink* shape_ = nullptr;
  std::vector<std::size_t> shape_open_;  // where each open container's shape began
};

// The compact text of a value.
std::string to_string(const Value& v);
// The pretty text of a value (settings layout).
std::string to_pretty_string(const Value& v);
// The compact text of anything Writer::write accepts.
template <class T>
std::string to_json_string(const T& v) {
  std::string out;
  Writer w(out);
  w.write(v);
  return out;
}

// Appends the shortest round-trip form of a finite `v` in the layout above
// (no exponent for 1e-5 <= |v| < 1e16, otherwise d.ddde±x); returns false
// (and appends nothing) for NaN and infinities.
bool append_float(std::string& out, double v);
// Appends `s` as a JSON string literal with the escaping above.
void append_string(std::string& out, std::string_view s);

template <class U>
void Writer::write_shape() {
  if constexpr (std::is_same_v<U, Value> || std::is_same_v<U, Object>) {
    out_ += "unknown";
  } else if constexpr (std::is_same_v<U, bool>) {
    out_ += "boolean";
  } else if constexpr (std::is_convertible_v<const U&, std::string_view> && !std::is_same_v<U, std::nullptr_t>) {
    out_ += "string";
  } else if constexpr (std::is_same_v<U, std::nullptr_t> || std::is_same_v<U, std::nullopt_t>) {
    out_ += "null";
  } else if constexpr (std::is_arithmetic_v<U>) {
    out_ += "number";
  } else if constexpr (SelfWriting<U>) {
    if constexpr (std::is_default_constructible_v<U>)
      out_ += shape_->record(shape_id<U>(), [](Writer& w) { U{}.to_json(w); });
    else
      out_ += "unknown";
  } else if constexpr (requires(const U& u, Writer& w) { u.write_json(w); }) {
    // A record that writes itself by a member of that name is one too.
    if constexpr (std::is_default_constructible_v<U>)
      out_ += shape_->record(shape_id<U>(), [](Writer& w) { U{}.write_json(w); });
    else
      out_ += "unknown";
  } else if constexpr (TextEnum<U>) {
    const EnumInfo& info = enum_info<U>();
    for (std::size_t i = 0; i < info.names.size(); ++i) {
      if (i) out_ += " | ";
      append_string(out_, info.names[i]);
    }
  } else if constexpr (requires { typename U::value_type; std::declval<const U&>().has_value(); }) {
    write_shape<std::remove_cvref_t<typename U::value_type>>();
    out_ += " | null";
  } else if constexpr (requires { typename U::mapped_type; }) {
    out_ += "Record<string, ";
    write_shape<std::remove_cvref_t<typename U::mapped_type>>();
    out_ += ">";
  } else if constexpr (requires { typename U::value_type; }) {
    out_ += "Array<";
    write_shape<std::remove_cvref_t<typename U::value_type>>();
    out_ += ">";
  } else {
    static_assert(sizeof(U) == 0, "json::Writer cannot write this type");
  }
}

template <class T>
void Writer::write(const T& v) {
  using U = std::remove_cvref_t<T>;
  if (shape_) {
    before_value();
    write_shape<U>();
    need_comma_ = true;
    return;
  }
  if constexpr (std::is_same_v<U, Value>) {
    value(v);
  } else if constexpr (std::is_same_v<U, Object>) {
    begin_object();
    for (const Member& m : v) {
      key(m.key);
      value(m.value);
    }
    end_object();
  } else if constexpr (std::is_same_v<U, bool>) {
    boolean(v);
  } else if constexpr (std::is_convertible_v<const U&, std::string_view> && !std::is_same_v<U, std::nullptr_t>) {
    string(std::string_view(v));
  } else if constexpr (std::is_same_v<U, std::nullptr_t> || std::is_same_v<U, std::nullopt_t>) {
    null();
  } else if constexpr (std::is_floating_point_v<U>) {
    real(static_cast<double>(v));
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    integer(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<U>) {
    unsigned_integer(static_cast<std::uint64_t>(v));
  } else if constexpr (SelfWriting<U>) {
    v.to_json(*this);
  } else if constexpr (requires { v.write_json(*this); }) {
    v.write_json(*this);
  } else if constexpr (TextEnum<U>) {
    string(enum_text(v));
  } else if constexpr (requires { typename U::value_type; v.has_value(); *v; }) {
    if (v.has_value()) write(*v);
    else null();
  } else if constexpr (requires { typename U::mapped_type; v.begin()->first; }) {
    begin_object();
    for (const auto& [k, item] : v) field(k, item);
    end_object();
  } else if constexpr (requires { v.begin(); v.end(); }) {
    begin_array();
    for (const auto& item : v) write(item);
    end_array();
  } else {
    static_assert(sizeof(U) == 0, "json::Writer cannot write this type");
  }
}

}  // namespace lumenarch::json
