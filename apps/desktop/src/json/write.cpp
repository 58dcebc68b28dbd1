/*
 * Streams JSON text, or TypeScript type text in shape mode, onto the end of a caller's string.
 * Value methods call `before_value` for the separator, append their text and set `need_comma_`;
 * `key` writes its own separator and sets `after_key_` so that the value after it adds none.
 * Opening a container clears `need_comma_`, so a flag still false at the closing call means the
 * container is empty. Callers must pair begins with ends and, inside an object, call a key method
 * before each value.
 */
#include "json/write.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/large_buffer.hpp"
#include "json/float_digits.hpp"

namespace lumenarch::json {
namespace {

// Bytes that need an escape: the quotation mark, the backslash and the
// control characters below U+0020.
constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Filled at compile time, so the string loop does one lookup per byte. Entries from 0x80 up are
// false, which lets UTF-8 sequences pass through unchanged.
struct EscapeTable {
  bool e[256];
  constexpr EscapeTable() : e() {
    for (int i = 0; i < 256; ++i) e[i] = needs_escape(static_cast<unsigned char>(i));
  }
};
constexpr EscapeTable kEscape;

void append_escape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    default: {
      char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(buf, 6);
    }
  }
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
  // Escapes can only lengthen it.
  if (out.size() + s.size() + 2 > out.capacity()) base::reserve_large(out, out.size() + s.size() + 2);
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  while (p < end) {
    // Plain char may be signed; without the cast a byte such as 0xC3 could become a negative
    // index.
    unsigned char c = static_cast<unsigned char>(*p);
    if (kEscape.e[c]) {
      // Unescaped bytes are copied a run at a time: for a"b this appends a, the escape follows,
      // and the append after the loop writes b.
      out.append(run, static_cast<std::size_t>(p - run));
      append_escape(out, c);
      ++p;
      run = p;
    } else {
      ++p;
    }
  }
  out.append(run, static_cast<std::size_t>(end - run));
  out.push_back('"');
}

bool append_float(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  auto d = detail::float_digits(v);
  char buf[64];
  char* w = buf;
  if (d.negative) *w++ = '-';
  const int len = d.length;
  const int kk = d.point;      // 10^(kk-1) <= |v| < 10^kk
  const int k = kk - len;      // |v| = digits * 10^k
  auto put = [&](const char* s, int n) {
    for (int i = 0; i < n; ++i) *w++ = s[i];
  };
  // Whole numbers below 1e16: 340 has digits 34, kk 3 and k 1, so it becomes 34, one zero, then
  // .0.
  if (0 <= k && kk <= 16) {
    put(d.digits, len);
    for (int i = 0; i < k; ++i) *w++ = '0';
    *w++ = '.';
    *w++ = '0';
  } else if (0 < kk && kk <= 16) {
    // The point falls inside the digits: 12.5 has digits 125 and kk 2, so 12 goes before it and 5
    // after.
    put(d.digits, kk);
    *w++ = '.';
    put(d.digits + kk, len - kk);
  } else if (-5 < kk && kk <= 0) {
    *w++ = '0';
    *w++ = '.';
    // 0.001 has digit 1 and kk -2, so two zeros follow the point. 1e-5, with kk -4, is the
    // smallest power of ten laid out this way.
    for (int i = 0; i < -kk; ++i) *w++ = '0';
    put(d.digits, len);
  } else {
    *w++ = d.digits[0];
    if (len > 1) {
      *w++ = '.';
      put(d.digits + 1, len - 1);
    }
    *w++ = 'e';
    // One digit stands before the point, so the exponent is kk - 1: kk 17 gives 1e16 and kk -6
    // gives 1e-7. `to_chars` writes no plus sign.
    auto r = std::to_chars(w, buf + sizeof buf, kk - 1);
    w = r.ptr;
  }
  out.append(buf, static_cast<std::size_t>(w - buf));
  return true;
}

void Writer::newline_indent() {
  out_.push_back('\n');
  out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
}

void Writer::before_value() {
  // `key` has already written the comma and line break, so the value follows directly.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A top-level value has no siblings; below this line the value is an array item.
  if (depth_ == 0) return;
  // In shape mode the items of one array are the alternatives of its type.
  if (need_comma_) out_ += shape_ ? " | " : ",";
  if (style_ == Style::Pretty) newline_indent();
}

void Writer::null() {
  before_value();
  // A null written by hand says nothing of what is there when it is set.
  out_ += shape_ ? "unknown" : "null";
  need_comma_ = true;
}

void Writer::boolean(bool b) {
  before_value();
  out_ += shape_ ? "boolean" : b ? "true" : "false";
  need_comma_ = true;
}

void Writer::integer(std::int64_t v) {
  before_value();
  if (shape_) {
    out_ += "number";
  } else {
    // The longest 64-bit integer text is 20 characters, sign included, so the conversion cannot
    // run out of room.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
  }
  need_comma_ = true;
}

void Writer::unsigned_integer(std::uint64_t v) {
  before_value();
  if (shape_) {
    out_ += "number";
  } else {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
  }
  need_comma_ = true;
}

void Writer::real(double v) {
  before_value();
  if (shape_) out_ += "number";
  else if (!append_float(out_, v)) out_ += "null";
  need_comma_ = true;
}

void Writer::string(std::string_view s) {
  before_value();
  if (shape_) out_ += "string";
  else append_string(out_, s);
  need_comma_ = true;
}

// The text is pasted unparsed, so it must be one complete value, and it keeps its own layout even
// in the pretty style.
void Writer::raw(std::string_view json) {
  before_value();
  out_ += shape_ ? std::string_view("unknown") : json;
  need_comma_ = true;
}

void Writer::typed(std::string_view ts) {
  before_value();
  out_ += ts;
  need_comma_ = true;
}

void Writer::begin_object() {
  before_value();
  // Remembers where this object's text starts so that `end_object` can replace it. Arrays push
  // nothing, as their opening text is not rewritten.
  if (shape_) shape_open_.push_back(out_.size());
  out_ += shape_ ? "{ " : "{";
  ++depth_;
  need_comma_ = false;
}

void Writer::end_object() {
  // Lowered first so that in the pretty style the closing brace lines up with the object's parent
  // level.
  --depth_;
  if (shape_) {
    const std::size_t at = shape_open_.back();
    shape_open_.pop_back();
    // No key seen in a default record: the keys depend on the data.
    if (!need_comma_) out_.replace(at, std::string::npos, "Record<string, unknown>");
    else out_ += " }";
    need_comma_ = true;
    return;
  }
  if (style_ == Style::Pretty && need_comma_) newline_indent();
  out_.push_back('}');
  // The finished object is itself a value in its parent, so the next sibling needs a comma,
  // whatever the flag was inside.
  need_comma_ = true;
}

void Writer::begin_array() {
  before_value();
  out_ += shape_ ? "Array<" : "[";
  ++depth_;
  need_comma_ = false;
}

void Writer::end_array() {
  --depth_;
  if (shape_) {
    // An empty array becomes Array<unknown>; an integer followed by a string becomes Array<number
    // | string>.
    if (!need_comma_) out_ += "unknown";
    out_ += ">";
    need_comma_ = true;
    return;
  }
  if (style_ == Style::Pretty && need_comma_) newline_indent();
  out_.push_back(']');
  need_comma_ = true;
}

void Writer::key(std::string_view k) {
  if (shape_) return shape_key(k, false);
  if (need_comma_) out_.push_back(',');
  // The line break goes here because `before_value` returns early after a key.
  if (style_ == Style::Pretty) newline_indent();
  append_string(out_, k);
  out_.push_back(':');
  if (style_ == Style::Pretty) out_.push_back(' ');
  after_key_ = true;
  need_comma_ = false;
}

void Writer::shape_key(std::string_view k, bool optional) {
  if (need_comma_) out_ += "; ";
  // Decides whether the name can stand unquoted in a type. An empty name, one starting with a
  // digit such as 2d, or one with a hyphen is written as a quoted string.
  const bool plain = !k.empty() && !(k[0] >= '0' && k[0] <= '9') &&
                     std::ranges::all_of(k, [](char c) {
                       return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                              c == '_' || c == '$';
                     });
  if (plain) out_ += k;
  else append_string(out_, k);
  out_ += optional ? "?: " : ": ";
  after_key_ = true;
  need_comma_ = false;
}

// Goes through the same public methods as hand-written records, so separators, indentation and
// shape mode apply here too. Nested containers recurse, so stack use grows with nesting depth.
void Writer::value(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: null(); return;
    case Kind::Bool: boolean(v.as_bool()); return;
    case Kind::Unsigned: unsigned_integer(v.as_unsigned()); return;
    case Kind::Negative: integer(v.as_negative()); return;
    case Kind::Float: real(v.as_float()); return;
    case Kind::String: string(v.as_string()); return;
    case Kind::Array:
      begin_array();
      for (const Value& item : v.as_array()) value(item);
      end_array();
      return;
    case Kind::Object:
      begin_object();
      for (const Member& m : v.as_object()) {
        key(m.key);
        value(m.value);
      }
      end_object();
      return;
  }
}

std::string to_string(const Value& v) {
  std::string out;
  Writer w(out);
  w.value(v);
  return out;
}

// For {"a":[1]} the key is indented two spaces, the 1 four, and the closing bracket two.
std::string to_pretty_string(const Value& v) {
  std::string out;
  Writer w(out, Style::Pretty);
  w.value(v);
  return out;
}

}  // namespace lumenarch::json
