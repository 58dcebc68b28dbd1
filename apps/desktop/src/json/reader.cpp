/*
 * Fills records, scalars and enumerations from JSON, either from a parsed Value or directly from a
 * TextReader. read_record picks one of four loops by source and by shape (object or array), and
 * each loop calls the field's function pointer to write the member inside the untyped record.
 * Scalars from text are first read as a token and then pass the same checks as parsed values.
 * Checks made on values know no position, so the text side passes their errors through the
 * reader's fix. Opening and closing a container must stay paired, even when its content fails.
 */
#include "json/reader.hpp"

#include <cmath>

#include "json/write.hpp"

namespace lumenarch::json {
namespace {

constexpr std::string_view kFewerElements = "fewer elements in array";

// In the array form a field may be left off the end only when it has a
// default.
std::optional<std::size_t> first_missing_element(const RecordInfo& info, std::size_t from) {
  // The result is a field index, not the array's length. With fields required, defaulted, required
  // and a one-element array, the search starts at 1, passes the defaulted field and returns 2, so
  // the message says "invalid length 2". Optional fields count as missing here, unlike in the
  // object form.
  for (std::size_t j = from; j < info.fields.size(); ++j)
    if (info.fields[j].presence != Presence::Defaulted) return j;
  return std::nullopt;
}

// `seen` runs parallel to info.fields. Absent optional and defaulted fields are left as the record
// was constructed; of several missing required ones, the first declared is reported.
std::optional<std::string> first_missing_field(const RecordInfo& info, const std::vector<char>& seen) {
  for (std::size_t i = 0; i < info.fields.size(); ++i)
    if (!seen[i] && info.fields[i].presence == Presence::Required) return missing_field(info.fields[i].key);
  return std::nullopt;
}

ReadStatus record_from_object(const RecordInfo& info, const Object& object, void* record) {
  std::vector<char> seen(info.fields.size(), 0);
  for (const Member& m : object) {
    std::size_t index = 0;
    const FieldInfo* f = info.field(m.key, &index);
    if (f == nullptr) {
      if (info.unknown == Unknown::Reject) return read_error(unknown_field(m.key, info.keys));
      continue;
    }
    // Fields are written straight into the record, so after an error it may be partly filled.
    // from_value drops it in that case.
    if (auto s = f->from_value(m.value, record); !s) return s;
    seen[index] = 1;
  }
  if (auto missing = first_missing_field(info, seen)) return read_error(std::move(*missing));
  return {};
}

ReadStatus record_from_array(const RecordInfo& info, const Array& items, void* record) {
  const std::size_t n = info.fields.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i >= items.size()) {
      if (auto j = first_missing_element(info, i)) return read_error(invalid_length(*j, info.length_text));
      break;
    }
    if (auto s = info.fields[i].from_value(items[i], record); !s) return s;
  }
  // Checked only after the declared fields are read, so a wrong element type is reported ahead of
  // a surplus.
  if (items.size() > n) return read_error(invalid_length(items.size(), kFewerElements));
  return {};
}

ReadStatus record_from_text_map(const RecordInfo& info, TextReader& r, void* record) {
  std::vector<char> seen(info.fields.size(), 0);
  bool first = true;
  for (;;) {
    auto key = r.map_next_key(first);
    if (!key) return std::unexpected(std::move(key).error());
    if (!*key) break;
    std::size_t index = 0;
    const FieldInfo* f = info.field(**key, &index);
    if (f == nullptr) {
      if (info.unknown == Unknown::Reject) return read_error(unknown_field(**key, info.keys));
      // An ignored key still has its colon and value consumed; otherwise the next map_next_key
      // would start in the middle of this member.
      if (auto s = r.map_colon(); !s) return s;
      if (auto s = r.skip_value(); !s) return s;
      continue;
    }
    // Tested before the colon, so the second value is not read at all. Ignored unknown keys are
    // not tracked and may repeat.
    if (seen[index]) return read_error(duplicate_field(f->key));
    if (auto s = r.map_colon(); !s) return s;
    if (auto s = f->from_text(r, record); !s) return s;
    seen[index] = 1;
  }
  if (auto missing = first_missing_field(info, seen)) return read_error(std::move(*missing));
  return {};
}

ReadStatus record_from_text_seq(const RecordInfo& info, TextReader& r, void* record) {
  const std::size_t n = info.fields.size();
  bool first = true;
  for (std::size_t i = 0; i < n; ++i) {
    auto more = r.seq_next(first);
    if (!more) return std::unexpected(std::move(more).error());
    if (!*more) {
      if (auto j = first_missing_element(info, i)) return read_error(invalid_length(*j, info.length_text));
      // The closing bracket is left to end_seq in read_record.
      return {};
    }
    if (auto s = info.fields[i].from_text(r, record); !s) return s;
  }
  // Count what is left, so the message can name the array's length.
  std::size_t count = n;
  for (;;) {
    // Continues with the same `first` flag: for a record without fields the loop above never ran,
    // and this call is the one that meets the first element. With two fields and [1,2,3,4], count
    // goes from 2 to 4 and the message says "invalid length 4".
    auto more = r.seq_next(first);
    if (!more) return std::unexpected(std::move(more).error());
    if (!*more) break;
    if (auto s = r.skip_value(); !s) return s;
    ++count;
  }
  if (count > n) return read_error(invalid_length(count, kFewerElements));
  return {};
}

ReadStatus check_number(const Value& v, std::string_view expected) {
  if (!v.is_number()) return read_error(invalid_type_of(v, expected));
  return {};
}

}  // namespace

const FieldInfo* RecordInfo::field(std::string_view key, std::size_t* index) const {
  // On a key that matches nothing, `index` is left untouched. If two fields shared a key, only the
  // first would be found.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].key == key) {
      *index = i;
      return &fields[i];
    }
  }
  return nullptr;
}

// The order of `fields` is the element order of the array form and the order of names in error
// texts. `name` and the keys are kept as views, so their characters must outlive the RecordInfo;
// string literals do.
RecordInfo make_record(std::string_view name, Unknown unknown, std::initializer_list<FieldInfo> fields) {
  RecordInfo info;
  info.name = name;
  info.unknown = unknown;
  info.fields.assign(fields.begin(), fields.end());
  for (const FieldInfo& f : info.fields) info.keys.push_back(f.key);
  info.expecting = "struct ";
  info.expecting += name;
  info.length_text = info.expecting + " with " + std::to_string(info.fields.size()) + " elements";
  return info;
}

ReadStatus read_record(const RecordInfo& info, const Value& v, void* record) {
  if (v.is_object()) return record_from_object(info, v.as_object(), record);
  if (v.is_array()) return record_from_array(info, v.as_array(), record);
  return read_error(invalid_type_of(v, info.expecting));
}

ReadStatus read_record(const RecordInfo& info, TextReader& r, void* record) {
  auto c = r.peek();
  if (!c) return std::unexpected(r.peek_error(Syntax::EofWhileParsingValue));
  if (*c != '{' && *c != '[') return std::unexpected(r.invalid_type(info.expecting));
  const bool is_map = *c == '{';
  // From here on the body's result is held in a variable instead of being returned at once, so
  // leave() runs whether or not the body succeeds.
  if (auto s = r.enter(); !s) return s;
  r.eat();
  ReadStatus body = is_map ? record_from_text_map(info, r, record) : record_from_text_seq(info, r, record);
  r.leave();
  // The closing bracket is read even after a failure, so a record-level
  // error (missing, duplicate or unknown field, length) is placed after it.
  ReadStatus end = is_map ? r.end_map() : r.end_seq();
  // A body error takes precedence; a bad closing bracket is reported only when the body succeeded.
  if (!body) return std::unexpected(r.fix(std::move(body).error()));
  return end;
}

// This and the scalar and enum readers below assign `out` only on success, and none converts
// between kinds: the string "1" is not a number.
ReadStatus read_string(const Value& v, std::string& out) {
  if (!v.is_string()) return read_error(invalid_type_of(v, "a string"));
  out = v.as_string();
  return {};
}

ReadStatus read_bool(const Value& v, bool& out) {
  if (!v.is_bool()) return read_error(invalid_type_of(v, "a boolean"));
  out = v.as_bool();
  return {};
}

ReadStatus read_f64(const Value& v, double& out) {
  if (auto s = check_number(v, "f64"); !s) return s;
  out = v.as_double();
  return {};
}

ReadStatus read_f32(const Value& v, float& out) {
  if (auto s = check_number(v, "f32"); !s) return s;
  out = static_cast<float>(v.as_double());
  return {};
}

ReadStatus read_signed(const Value& v, std::int64_t min, std::int64_t max, std::string_view expected, std::int64_t& out) {
  switch (v.kind()) {
    case Kind::Unsigned:
      // Non-negative integers have their own kind, so only the upper bound matters here and only
      // the lower one in the next case. For i32, 3000000000 exceeds 2147483647 and is an invalid
      // value. The cast requires `max` to be non-negative.
      if (v.as_unsigned() > static_cast<std::uint64_t>(max))
        return read_error(invalid_value(describe_unsigned(v.as_unsigned()), expected));
      out = static_cast<std::int64_t>(v.as_unsigned());
      return {};
    case Kind::Negative:
      if (v.as_negative() < min) return read_error(invalid_value(describe_signed(v.as_negative()), expected));
      out = v.as_negative();
      return {};
    // Floats land here even when whole: 5.0 is an invalid type, not an invalid value.
    default: return read_error(invalid_type_of(v, expected));
  }
}

ReadStatus read_unsigned(const Value& v, std::uint64_t max, std::string_view expected, std::uint64_t& out) {
  switch (v.kind()) {
    case Kind::Unsigned:
      if (v.as_unsigned() > max) return read_error(invalid_value(describe_unsigned(v.as_unsigned()), expected));
      out = v.as_unsigned();
      return {};
    case Kind::Negative: return read_error(invalid_value(describe_signed(v.as_negative()), expected));
    default: return read_error(invalid_type_of(v, expected));
  }
}

ReadStatus read_enum(const Value& v, const EnumInfo& info, std::int64_t& out) {
  if (v.is_string()) {
    auto x = info.value_of(v.as_string());
    if (!x) return read_error(unknown_variant(v.as_string(), info.names));
    out = *x;
    return {};
  }
  // An enumeration may also be written as an object with the name as its single key and null as
  // the value, such as {"dark":null}. The name is checked before the value.
  if (v.is_object()) {
    const Object& o = v.as_object();
    if (o.size() != 1) return read_error(invalid_value("map", "map with a single key"));
    const Member& m = *o.begin();
    auto x = info.value_of(m.key);
    if (!x) return read_error(unknown_variant(m.key, info.names));
    if (!m.value.is_null()) return read_error(invalid_type_of(m.value, "unit"));
    out = *x;
    return {};
  }
  return read_error(invalid_type_of(v, "string or map"));
}

ReadResult<Value> read_token(TextReader& r, Token token, std::string_view expected) {
  auto c = r.peek();
  if (!c) return std::unexpected(r.peek_error(Syntax::EofWhileParsingValue));
  switch (token) {
    case Token::String:
      if (*c == '"') {
        auto s = r.parse_string();
        if (!s) return std::unexpected(std::move(s).error());
        return Value(std::move(*s));
      }
      break;
    case Token::Bool:
      if (*c == 't' || *c == 'f') {
        r.eat();
        // The first letter is already eaten, so only the rest is matched; `c` still holds the
        // letter and decides the result. Strings and numbers are handed over with their first byte
        // unread.
        if (auto s = r.parse_ident(*c == 't' ? "rue" : "alse"); !s) return std::unexpected(std::move(s).error());
        return Value(*c == 't');
      }
      break;
    case Token::Number:
      if (*c == '-' || (*c >= '0' && *c <= '9')) return r.parse_number();
      break;
  }
  return std::unexpected(r.invalid_type(expected));
}

ReadStatus read_enum_text(TextReader& r, const EnumInfo& info, std::int64_t& out) {
  auto c = r.peek();
  if (!c) return std::unexpected(r.peek_error(Syntax::EofWhileParsingValue));
  if (*c != '"' && *c != '{') return std::unexpected(r.invalid_type("string or map"));
  auto v = r.parse_value();
  if (!v) return std::unexpected(std::move(v).error());
  // The whole value has been consumed by now, so a wrong name is reported after it.
  if (auto s = read_enum(*v, info, out); !s) return std::unexpected(r.fix(std::move(s).error()));
  return {};
}

namespace detail {

ReadStatus text_null_or(TextReader& r, bool& is_null) {
  is_null = false;
  auto c = r.peek();
  // End of input is no error here: is_null stays false and the reader of the inner type reports
  // it. Once an "n" is seen, anything but null fails.
  if (c && *c == 'n') {
    r.eat();
    if (auto s = r.parse_ident("ull"); !s) return s;
    is_null = true;
  }
  return {};
}

// Eats the opening bracket without looking at it, so the caller must have peeked it first. That is
// why text_map_begin can share this.
ReadStatus text_seq_begin(TextReader& r) {
  if (auto s = r.enter(); !s) return s;
  r.eat();
  return {};
}

// Takes the body's result, failed or not, so that the nesting level is left and the bracket read
// in both cases. Call it once for each successful text_seq_begin.
ReadStatus text_seq_end(TextReader& r, ReadStatus body) {
  r.leave();
  ReadStatus end = r.end_seq();
  if (!body) return std::unexpected(r.fix(std::move(body).error()));
  return end;
}

ReadStatus text_map_begin(TextReader& r) { return text_seq_begin(r); }

ReadStatus text_map_end(TextReader& r, ReadStatus body) {
  r.leave();
  ReadStatus end = r.end_map();
  if (!body) return std::unexpected(r.fix(std::move(body).error()));
  return end;
}

}  // namespace detail
namespace detail {

std::string json_string_text(std::string_view s) {
  std::string out;
  append_string(out, s);
  return out;
}

std::string json_float_text(double v) {
  std::string out;
  // Replaces the text rather than adding to it, so nothing append_float may have written before
  // refusing remains.
  if (!append_float(out, v)) out = "null";
  return out;
}

std::string json_value_text(const Value& v) { return to_string(v); }

}  // namespace detail

}  // namespace lumenarch::json
