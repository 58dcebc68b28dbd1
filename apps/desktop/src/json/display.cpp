/*
 * Turns offending values, names and lengths into the texts that a failed read reports. The
 * describe functions name a value by its kind and content, float_plain spells out floats, and
 * name_list joins the permitted names. The message templates then set such fragments into fixed
 * wording. All of it is string building without shared state, so the functions can be called in
 * any order.
 */
#include "json/display.hpp"

#include <cmath>

#include "json/float_digits.hpp"

namespace lumenarch::json {

std::string float_plain(double v) {
  // NaN and the infinities are handled first because float_digits requires a finite value. Minus
  // zero passes on and keeps its sign, giving "-0.0".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  auto d = detail::float_digits(v);
  std::string out;
  if (d.negative) out.push_back('-');
  if (d.length == 1 && d.digits[0] == '0') {
    out += "0.0";
    return out;
  }
  // `point` is the number of digits before the decimal point. 0.05 has digits "5" and point -1,
  // giving "0.", one zero and "5". 1200 has digits "12" and point 4, giving "12", two zeros and
  // ".0". 12.5 has digits "125" and point 2, so they are split after "12".
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out.append(d.digits, static_cast<std::size_t>(d.length));
  } else if (d.point >= d.length) {
    out.append(d.digits, static_cast<std::size_t>(d.length));
    out.append(static_cast<std::size_t>(d.point - d.length), '0');
    out += ".0";
  } else {
    out.append(d.digits, static_cast<std::size_t>(d.point));
    out.push_back('.');
    out.append(d.digits + d.point, static_cast<std::size_t>(d.length - d.point));
  }
  return out;
}

std::string describe_unsigned(std::uint64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string describe_signed(std::int64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string describe_float(double v) { return "floating point `" + float_plain(v) + "`"; }
std::string describe_string(std::string_view s) { return "string " + debug_quote(s); }

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned: return describe_unsigned(v.as_unsigned());
    case Kind::Negative: return describe_signed(v.as_negative());
    case Kind::Float: return describe_float(v.as_float());
    case Kind::String: return describe_string(v.as_string());
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "null";
}

std::string name_list(std::span<const std::string_view> names) {
  const bool pair = names.size() == 2;
  // An empty list would come out as a bare "one of ", which is why unknown_field and
  // unknown_variant branch off before calling this.
  std::string out = names.size() == 1 || pair ? "" : "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += pair ? " or " : ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

std::string invalid_type(std::string_view unexpected, std::string_view expected) {
  std::string out = "invalid type: ";
  out += unexpected;
  out += ", expected ";
  out += expected;
  return out;
}

std::string invalid_type_of(const Value& v, std::string_view expected) { return invalid_type(describe(v), expected); }

std::string invalid_value(std::string_view unexpected, std::string_view expected) {
  std::string out = "invalid value: ";
  out += unexpected;
  out += ", expected ";
  out += expected;
  return out;
}

// `len` need not be the length of the input: for an array that is too short, the record readers
// pass the index of the first field lacking an element.
std::string invalid_length(std::size_t len, std::string_view expected) {
  std::string out = "invalid length " + std::to_string(len) + ", expected ";
  out += expected;
  return out;
}

std::string missing_field(std::string_view key) {
  std::string out = "missing field `";
  out += key;
  out += "`";
  return out;
}

std::string duplicate_field(std::string_view key) {
  std::string out = "duplicate field `";
  out += key;
  out += "`";
  return out;
}

std::string unknown_field(std::string_view key, std::span<const std::string_view> expected) {
  std::string out = "unknown field `";
  out += key;
  // The quote around the name is still open here; both endings close it.
  if (expected.empty()) {
    out += "`, there are no fields";
    return out;
  }
  out += "`, expected ";
  out += name_list(expected);
  return out;
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  std::string out = "unknown variant `";
  out += name;
  if (expected.empty()) {
    out += "`, there are no variants";
    return out;
  }
  out += "`, expected ";
  out += name_list(expected);
  return out;
}

}  // namespace lumenarch::json
