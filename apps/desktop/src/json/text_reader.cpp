/*
 * Recursive-descent JSON parser that turns a span of bytes into a Value tree, or into an Error
 * carrying line and column. The methods share one cursor, p_, which moves forward through the text
 * up to end_, and a depth counter that stops deep nesting. parse_value looks at the first byte
 * after whitespace and hands over to the string, number, array or object reader; arrays and
 * objects call back into it for their contents. The container steps (seq_next, end_seq,
 * map_next_key, map_colon, end_map) rely on being called in the order parse_array and parse_object
 * show. parse and parse_prefix run a reader over a whole text, differing in whether anything but
 * whitespace may follow the value.
 */
#include "json/text_reader.hpp"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/large_buffer.hpp"
#include "json/display.hpp"
#include "json/parse.hpp"

namespace lumenarch::json {
namespace {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives 0 to 15 for a hex digit of either case and -1 for any other byte, which hex4 below turns
// into an error.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes that end the plain run of a string: the quote, the backslash and
// the control characters.
struct StopTable {
  bool stop[256];
  constexpr StopTable() : stop() {
    // Bytes from 0x80 up do not stop the run; the string reader notes them while scanning and
    // checks the UTF-8 once at the end.
    for (int i = 0; i < 256; ++i) stop[i] = i < 0x20 || i == '"' || i == '\\';
  }
};
constexpr StopTable kStop;

// Appends cp as one to four bytes: U+00E9 becomes 0xC3 0xA9. Nothing here rejects surrogates or
// values above U+10FFFF, so the caller must have ruled them out.
void push_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const unsigned char* s, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    // Leads 0xC0 and 0xC1 could encode nothing but overlong ASCII, so starting at 0xC2 makes a
    // later overlong test for two-byte forms unnecessary.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the buffer is rejected before its continuation bytes are
    // read.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char cc = s[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3F);
    }
    // The lead byte alone cannot settle these cases: E0 80 80 decodes to 0, which is overlong, and
    // F4 90 80 80 decodes to 0x110000, which is past the last code point.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += len;
  }
  return true;
}

}  // namespace

std::string_view syntax_message(Syntax s) {
  // The switch has no default, so a compiler that warns about unhandled enumerators can flag a new
  // one; a value outside the list yields an empty message.
  switch (s) {
    case Syntax::EofWhileParsingList: return "EOF while parsing a list";
    case Syntax::EofWhileParsingObject: return "EOF while parsing an object";
    case Syntax::EofWhileParsingString: return "EOF while parsing a string";
    case Syntax::EofWhileParsingValue: return "EOF while parsing a value";
    case Syntax::ExpectedColon: return "expected `:`";
    case Syntax::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case Syntax::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case Syntax::ExpectedSomeIdent: return "expected ident";
    case Syntax::ExpectedSomeValue: return "expected value";
    case Syntax::ExpectedDoubleQuote: return "expected `\"`";
    case Syntax::InvalidEscape: return "invalid escape";
    case Syntax::InvalidNumber: return "invalid number";
    case Syntax::NumberOutOfRange: return "number out of range";
    case Syntax::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case Syntax::ControlCharacterWhileParsingString: return "control character (\\u0000-\\u001F) found while parsing a string";
    case Syntax::KeyMustBeAString: return "key must be a string";
    case Syntax::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case Syntax::TrailingComma: return "trailing comma";
    case Syntax::TrailingCharacters: return "trailing characters";
    case Syntax::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case Syntax::RecursionLimitExceeded: return "recursion limit exceeded";
  }
  return "";
}

std::string Error::display() const {
  if (!has_position()) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Finds line and column by rescanning from the start of the text, so successful parsing pays
// nothing for tracking lines. Lines count from 1, and the column is the number of bytes, not
// characters, between the last newline and index. An index just after a newline therefore gives
// column 0.
Error TextReader::at(std::size_t index, std::string message) const {
  std::size_t line = 1;
  std::size_t start_of_line = 0;
  for (std::size_t i = 0; i < index; ++i) {
    if (begin_[i] == '\n') {
      ++line;
      start_of_line = i + 1;
    }
  }
  return Error{std::move(message), line, index - start_of_line};
}

// For errors found after the offending byte was consumed: the column then already counts that
// byte.
Error TextReader::error(Syntax s) const { return at(offset(), std::string(syntax_message(s))); }

// For errors found while the offending byte is still unread. Adding one makes the column agree
// with error(): in "[1 2]" the cursor rests on the 2 at offset 3 and column 4 is reported. At end
// of input the index is clamped to the text size.
Error TextReader::peek_error(Syntax s) const {
  std::size_t size = static_cast<std::size_t>(end_ - begin_);
  std::size_t i = offset() + 1;
  return at(i < size ? i : size, std::string(syntax_message(s)));
}

// Gives the current cursor position to an error that was built without one; an error that already
// has a position passes through unchanged.
Error TextReader::fix(Error e) const {
  if (e.has_position()) return e;
  Error placed = at(offset(), std::move(e.message));
  return placed;
}

// Skips whitespace for good but leaves the byte it returns unread, so callers advance p_
// themselves. An empty result means the input has ended.
std::optional<unsigned char> TextReader::peek() {
  while (p_ < end_) {
    char c = *p_;
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      ++p_;
      continue;
    }
    return static_cast<unsigned char>(c);
  }
  return std::nullopt;
}

// Matches the rest of a literal whose first letter the caller has consumed. It does not look at
// what follows, so "nullx" reads as null and the x is left for the next step to reject.
ReadStatus TextReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (p_ == end_) return std::unexpected(error(Syntax::EofWhileParsingValue));
    char c = *p_++;
    if (c != expected) return std::unexpected(error(Syntax::ExpectedSomeIdent));
  }
  return {};
}

// Counts down before testing, so a starting depth of N admits N - 1 nested containers. It must run
// before the bracket is consumed, because peek_error counts the byte under the cursor as unread.
ReadStatus TextReader::enter() {
  if (--remaining_depth_ == 0) return std::unexpected(peek_error(Syntax::RecursionLimitExceeded));
  return {};
}

ReadResult<Value> TextReader::parse_value() {
  auto c = peek();
  if (!c) return std::unexpected(peek_error(Syntax::EofWhileParsingValue));
  // The literal cases step over their first letter here, whereas the string, array, object and
  // number readers expect the cursor still on theirs.
  switch (*c) {
    case 'n':
      ++p_;
      if (auto s = parse_ident("ull"); !s) return std::unexpected(std::move(s).error());
      return Value();
    case 't':
      ++p_;
      if (auto s = parse_ident("rue"); !s) return std::unexpected(std::move(s).error());
      return Value(true);
    case 'f':
      ++p_;
      if (auto s = parse_ident("alse"); !s) return std::unexpected(std::move(s).error());
      return Value(false);
    case '"': {
      auto s = parse_string();
      if (!s) return std::unexpected(std::move(s).error());
      return Value(std::move(*s));
    }
    case '[': return parse_array();
    case '{': return parse_object();
    default:
      if (*c == '-' || is_digit(static_cast<char>(*c))) return parse_number();
      return std::unexpected(peek_error(Syntax::ExpectedSomeValue));
  }
}

ReadResult<Value> TextReader::parse_array() {
  if (auto s = enter(); !s) return std::unexpected(std::move(s).error());
  ++p_;
  Array items;
  bool first = true;
  for (;;) {
    auto more = seq_next(first);
    if (!more) return std::unexpected(std::move(more).error());
    if (!*more) break;
    auto v = parse_value();
    if (!v) return std::unexpected(std::move(v).error());
    items.push_back(std::move(*v));
  }
  // seq_next stopped with the closing bracket unread; end_seq consumes it.
  leave();
  if (auto s = end_seq(); !s) return std::unexpected(std::move(s).error());
  return Value(std::move(items));
}

ReadResult<Value> TextReader::parse_object() {
  if (auto s = enter(); !s) return std::unexpected(std::move(s).error());
  ++p_;
  std::vector<Member> members;
  bool first = true;
  for (;;) {
    auto key = map_next_key(first);
    if (!key) return std::unexpected(std::move(key).error());
    if (!*key) break;
    if (auto s = map_colon(); !s) return std::unexpected(std::move(s).error());
    auto v = parse_value();
    if (!v) return std::unexpected(std::move(v).error());
    // Members are kept in text order, repeated keys included; from_unsorted receives them all at
    // once.
    members.push_back(Member{std::move(**key), std::move(*v)});
  }
  leave();
  if (auto s = end_map(); !s) return std::unexpected(std::move(s).error());
  return Value(Object::from_unsorted(std::move(members)));
}

// Moves to the next element and returns true, or returns false at the closing bracket without
// consuming it. The caller starts with first set to true and passes the same flag on each round.
ReadResult<bool> TextReader::seq_next(bool& first) {
  auto c = peek();
  if (!c) return std::unexpected(peek_error(Syntax::EofWhileParsingList));
  if (*c == ']') return false;
  // A comma before the first element is not consumed: "[,1]" goes through the next branch, returns
  // true, and parse_value then reports the comma as not being a value.
  if (*c == ',' && !first) {
    ++p_;
    c = peek();
  } else if (first) {
    first = false;
  } else {
    return std::unexpected(peek_error(Syntax::ExpectedListCommaOrEnd));
  }
  if (!c) return std::unexpected(peek_error(Syntax::EofWhileParsingValue));
  // A bracket at this point can only follow a comma, since one without a comma returned false
  // above; "[1,]" ends here.
  if (*c == ']') return std::unexpected(peek_error(Syntax::TrailingComma));
  return true;
}

ReadStatus TextReader::end_seq() {
  auto c = peek();
  if (!c) return std::unexpected(peek_error(Syntax::EofWhileParsingList));
  if (*c == ']') {
    ++p_;
    return {};
  }
  // Reached when the caller ends the list while elements remain. Looking past the comma tells
  // "1,]", a trailing comma, from "1,2]", which has extra elements.
  if (*c == ',') {
    ++p_;
    auto d = peek();
    if (d && *d == ']') return std::unexpected(peek_error(Syntax::TrailingComma));
    return std::unexpected(peek_error(Syntax::TrailingCharacters));
  }
  return std::unexpected(peek_error(Syntax::TrailingCharacters));
}

// The outer result carries errors; an empty optional inside it means the closing brace was reached
// and is still unread. An empty key "" is a present optional, so the two stay distinct. The first
// flag works as in seq_next.
ReadResult<std::optional<std::string>> TextReader::map_next_key(bool& first) {
  auto c = peek();
  if (!c) return std::unexpected(peek_error(Syntax::EofWhileParsingObject));
  if (*c == '}') return std::optional<std::string>();
  if (*c == ',' && !first) {
    ++p_;
    c = peek();
  } else if (first) {
    first = false;
  } else {
    return std::unexpected(peek_error(Syntax::ExpectedObjectCommaOrEnd));
  }
  if (!c) return std::unexpected(peek_error(Syntax::EofWhileParsingValue));
  if (*c == '"') {
    auto s = parse_string();
    if (!s) return std::unexpected(std::move(s).error());
    return std::optional<std::string>(std::move(*s));
  }
  if (*c == '}') return std::unexpected(peek_error(Syntax::TrailingComma));
  return std::unexpected(peek_error(Syntax::KeyMustBeAString));
}

ReadStatus TextReader::map_colon() {
  auto c = peek();
  if (!c) return std::unexpected(peek_error(Syntax::EofWhileParsingObject));
  if (*c != ':') return std::unexpected(peek_error(Syntax::ExpectedColon));
  ++p_;
  return {};
}

ReadStatus TextReader::end_map() {
  auto c = peek();
  if (!c) return std::unexpected(peek_error(Syntax::EofWhileParsingObject));
  if (*c == '}') {
    ++p_;
    return {};
  }
  // Unlike end_seq, this reports a trailing comma without looking at what follows it.
  if (*c == ',') return std::unexpected(peek_error(Syntax::TrailingComma));
  return std::unexpected(peek_error(Syntax::TrailingCharacters));
}

ReadStatus TextReader::finish() {
  if (peek()) return std::unexpected(peek_error(Syntax::TrailingCharacters));
  return {};
}

ReadResult<std::string> TextReader::parse_string() {
  std::string out;
  if (auto s = parse_string_into(out); !s) return std::unexpected(std::move(s).error());
  return out;
}

// Appends the decoded string to out, with the cursor on the opening quote at entry and just past
// the closing quote on success. Plain bytes are copied in runs: run marks the first byte not yet
// copied, and a run is flushed at an escape or at the closing quote. On failure out may hold a
// partial string.
ReadStatus TextReader::parse_string_into(std::string& out) {
  ++p_;  // the opening quote
  bool high = false;
  const char* run = p_;
  for (;;) {
    // The cast matters: where char is signed, a byte from 0x80 up would otherwise index before the
    // table.
    while (p_ < end_ && !kStop.stop[static_cast<unsigned char>(*p_)]) {
      high |= static_cast<unsigned char>(*p_) >= 0x80;
      ++p_;
    }
    if (p_ == end_) return std::unexpected(error(Syntax::EofWhileParsingString));
    char c = *p_;
    if (c == '"') {
      const auto n = static_cast<std::size_t>(p_ - run);
      // A string without escapes arrives here as a single run, so its full length is known before
      // the one copy.
      if (out.size() + n > out.capacity()) base::reserve_large(out, out.size() + n);
      out.append(run, n);
      ++p_;
      // Checks the decoded bytes, including whatever out held at entry, and skips the pass when no
      // raw byte was 0x80 or above. Escapes do not set high because push_utf8 writes well-formed
      // sequences for the code points let through below.
      if (high && !valid_utf8(reinterpret_cast<const unsigned char*>(out.data()), out.size()))
        return std::unexpected(error(Syntax::InvalidUnicodeCodePoint));
      return {};
    }
    if (c == '\\') {
      out.append(run, static_cast<std::size_t>(p_ - run));
      ++p_;
      if (p_ == end_) return std::unexpected(error(Syntax::EofWhileParsingString));
      char e = *p_++;
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          // Reads four hex digits into n. With fewer than four bytes left the cursor jumps to the
          // end, so the error is placed at the end of the input; a bad digit is consumed first, so
          // the column includes it.
          auto hex4 = [&](std::uint32_t& n) -> ReadStatus {
            if (end_ - p_ < 4) {
              p_ = end_;
              return std::unexpected(error(Syntax::EofWhileParsingString));
            }
            n = 0;
            for (int i = 0; i < 4; ++i) {
              int v = hex_value(static_cast<unsigned char>(*p_));
              ++p_;
              if (v < 0) return std::unexpected(error(Syntax::InvalidEscape));
              n = n << 4 | static_cast<std::uint32_t>(v);
            }
            return {};
          };
          std::uint32_t n = 0;
          if (auto s = hex4(n); !s) return s;
          // Surrogate escapes must be stopped here: push_utf8 would encode one as three invalid
          // bytes, and the final UTF-8 check may not run for a string made of escapes.
          if (n >= 0xDC00 && n <= 0xDFFF) return std::unexpected(error(Syntax::LoneLeadingSurrogateInHexEscape));
          if (n >= 0xD800 && n <= 0xDBFF) {
            if (p_ == end_) return std::unexpected(error(Syntax::EofWhileParsingString));
            if (*p_ != '\\') {
              ++p_;
              return std::unexpected(error(Syntax::UnexpectedEndOfHexEscape));
            }
            ++p_;
            if (p_ == end_) return std::unexpected(error(Syntax::EofWhileParsingString));
            if (*p_ != 'u') {
              ++p_;
              return std::unexpected(error(Syntax::UnexpectedEndOfHexEscape));
            }
            ++p_;
            std::uint32_t n2 = 0;
            if (auto s = hex4(n2); !s) return s;
            if (n2 < 0xDC00 || n2 > 0xDFFF) return std::unexpected(error(Syntax::LoneLeadingSurrogateInHexEscape));
            n = (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
          }
          push_utf8(out, n);
          break;
        }
        default: return std::unexpected(error(Syntax::InvalidEscape));
      }
      // The escape's own source bytes are already represented in out, so the next run starts after
      // them.
      run = p_;
      continue;
    }
    // A control character.
    ++p_;
    return std::unexpected(error(Syntax::ControlCharacterWhileParsingString));
  }
}

// Scans the JSON number grammar by hand, then picks the representation: unsigned 64-bit for
// non-negative integers that fit, signed for negative ones that fit, double for everything else.
// Scanning first fixes where the token ends and enforces rules such as no leading zeros.
ReadResult<Value> TextReader::parse_number() {
  const char* start = p_;
  bool negative = false;
  if (*p_ == '-') {
    negative = true;
    ++p_;
  }
  if (p_ == end_) return std::unexpected(error(Syntax::EofWhileParsingValue));
  char c = *p_++;
  std::uint64_t significand = 0;
  bool overflow = false;
  bool nonzero = false;
  if (c == '0') {
    if (p_ < end_ && is_digit(*p_)) return std::unexpected(peek_error(Syntax::InvalidNumber));
  } else if (c >= '1' && c <= '9') {
    nonzero = true;
    significand = static_cast<std::uint64_t>(c - '0');
    while (p_ < end_ && is_digit(*p_)) {
      auto d = static_cast<std::uint64_t>(*p_ - '0');
      if (!overflow) {
        // Tests before multiplying, so the sum cannot wrap. With 1844674407370955161 so far, a
        // next digit of 5 gives exactly UINT64_MAX and is accepted, while 6 sets overflow.
        // Remaining digits are still consumed and the number is later converted as a double.
        if (significand > (UINT64_MAX - d) / 10) overflow = true;
        else significand = significand * 10 + d;
      }
      ++p_;
    }
  } else {
    return std::unexpected(error(Syntax::InvalidNumber));
  }
  bool is_float = false;
  // Decimal magnitude of the first significant digit, for telling an
  // overflow from an underflow.
  std::int64_t magnitude = 0;
  // Counts the integer digits after the first: "-250" has length 4, less the sign and one digit,
  // giving 2, as in 2.5e2.
  if (nonzero) magnitude = static_cast<std::int64_t>(p_ - start) - (negative ? 1 : 0) - 1;
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    is_float = true;
    const char* digits = p_;
    while (p_ < end_ && is_digit(*p_)) {
      if (!nonzero && *p_ != '0') {
        nonzero = true;
        // For 0.004 the 4 stands two places after the first fraction digit, giving -3, as in 4e-3.
        magnitude = -static_cast<std::int64_t>(p_ - digits) - 1;
      }
      ++p_;
    }
    // At least one digit must follow the point, so "1." and "1.e5" fail, the first as unexpected
    // end of input.
    if (p_ == digits) {
      if (p_ < end_) return std::unexpected(peek_error(Syntax::InvalidNumber));
      return std::unexpected(peek_error(Syntax::EofWhileParsingValue));
    }
  }
  std::int64_t exponent = 0;
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    is_float = true;
    bool positive_exp = true;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) {
      positive_exp = *p_ == '+';
      ++p_;
    }
    if (p_ == end_) return std::unexpected(error(Syntax::EofWhileParsingValue));
    char e = *p_++;
    if (!is_digit(e)) return std::unexpected(error(Syntax::InvalidNumber));
    std::int32_t exp = e - '0';
    while (p_ < end_ && is_digit(*p_)) {
      int d = *p_ - '0';
      ++p_;
      // Tests whether exp * 10 + d would exceed INT32_MAX before computing it.
      if (exp >= INT32_MAX / 10 && (exp > INT32_MAX / 10 || d > INT32_MAX % 10)) {
        // The exponent does not fit: infinity is an error, zero is zero.
        if (nonzero && positive_exp) return std::unexpected(error(Syntax::NumberOutOfRange));
        while (p_ < end_ && is_digit(*p_)) ++p_;
        return Value(negative ? -0.0 : 0.0);
      }
      exp = exp * 10 + d;
    }
    exponent = positive_exp ? exp : -static_cast<std::int64_t>(exp);
  }
  if (!is_float && !overflow) {
    if (!negative) return Value(significand);
    // An integer cannot hold the sign of "-0", so it becomes a double.
    if (significand == 0) return Value(-0.0);
    if (significand <= (std::uint64_t{1} << 63)) {
      // The magnitude 2^63 has no positive int64_t counterpart to negate, so the minimum is given
      // directly. Larger magnitudes fall through to the double conversion.
      if (significand == (std::uint64_t{1} << 63)) return Value::negative(INT64_MIN);
      return Value::negative(-static_cast<std::int64_t>(significand));
    }
  }
  double d = 0;
  auto res = std::from_chars(start, p_, d, std::chars_format::general);
  // from_chars reports overflow and underflow with the same code and leaves d untouched, so the
  // decimal magnitude decides: 1e400 gives 0 + 400 and is an error, while 1e-400 gives -400 and
  // becomes a zero that keeps its sign.
  if (res.ec == std::errc::result_out_of_range) {
    if (nonzero && magnitude + exponent > 0) return std::unexpected(error(Syntax::NumberOutOfRange));
    d = negative ? -0.0 : 0.0;
  } else if (res.ec != std::errc() || res.ptr != p_) {
    return std::unexpected(error(Syntax::InvalidNumber));
  }
  if (d == HUGE_VAL || d == -HUGE_VAL) return std::unexpected(error(Syntax::NumberOutOfRange));
  return Value(d);
}

// Builds the error for a value of the wrong kind, naming what was found. Scalars are read in full,
// so the position falls after them and a malformed one returns its own syntax error instead. For
// an array or object the bracket stays unread and the contents are not checked.
Error TextReader::invalid_type(std::string_view expected) {
  auto c = peek();
  std::string unexpected;
  if (!c) return peek_error(Syntax::ExpectedSomeValue);
  switch (*c) {
    case 'n':
      ++p_;
      if (auto s = parse_ident("ull"); !s) return std::move(s).error();
      unexpected = "null";
      break;
    case 't':
      ++p_;
      if (auto s = parse_ident("rue"); !s) return std::move(s).error();
      unexpected = "boolean `true`";
      break;
    case 'f':
      ++p_;
      if (auto s = parse_ident("alse"); !s) return std::move(s).error();
      unexpected = "boolean `false`";
      break;
    case '"': {
      auto s = parse_string();
      if (!s) return std::move(s).error();
      unexpected = describe_string(*s);
      break;
    }
    case '[': unexpected = "sequence"; break;
    case '{': unexpected = "map"; break;
    default:
      if (*c == '-' || is_digit(static_cast<char>(*c))) {
        auto n = parse_number();
        if (!n) return std::move(n).error();
        unexpected = describe(*n);
        break;
      }
      return peek_error(Syntax::ExpectedSomeValue);
  }
  return at(offset(), json::invalid_type(unexpected, expected));
}

// Parses the value in full and discards it, so skipped text meets the same syntax and depth rules
// as text that is kept.
ReadStatus TextReader::skip_value() {
  auto v = parse_value();
  if (!v) return std::unexpected(std::move(v).error());
  return {};
}

ReadResult<Value> parse(std::string_view text) {
  TextReader r(text);
  auto v = r.parse_value();
  if (!v) return v;
  if (auto s = r.finish(); !s) return std::unexpected(std::move(s).error());
  return v;
}

// Returns the value with the offset just past it, leaving the rest unexamined: for {"a":1}
// followed by other text the offset is 7. Leading whitespace counts towards the offset; whitespace
// after the value is not consumed.
ReadResult<Prefix> parse_prefix(std::string_view text) {
  TextReader r(text);
  auto v = r.parse_value();
  if (!v) return std::unexpected(std::move(v).error());
  return Prefix{std::move(*v), r.offset()};
}

}  // namespace lumenarch::json
