#pragma once
// A cursor over JSON text: the parser's tokenizer, also used by the record
// readers that read straight from text (document order, duplicate keys
// detected, positions in every error). Record code does not use it
// directly; see json/reader.hpp.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/error.hpp"
#include "json/value.hpp"

namespace lumenarch::json {

using ReadStatus = std::expected<void, Error>;

enum class Syntax {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  ExpectedDoubleQuote,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};
std::string_view syntax_message(Syntax s);

class TextReader {
 public:
  explicit TextReader(std::string_view text) : p_(text.data()), begin_(text.data()), end_(text.data() + text.size()) {}

  // Skips white space; the next byte, or nullopt at the end.
  std::optional<unsigned char> peek();
  void eat() { ++p_; }

  // Errors at the current position (after the consumed bytes) and at the
  // next byte.
  Error error(Syntax s) const;
  Error peek_error(Syntax s) const;
  // Gives a position-less error the current position.
  Error fix(Error e) const;

  // One whole value (any type), honouring the nesting limit.
  ReadResult<Value> parse_value();
  ReadStatus skip_value();
  // After the document: only white space may follow.
  ReadStatus finish();
  // Bytes consumed so far: just past the last value read.
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }

  // Scalars at the cursor; the caller has peeked the first byte.
  ReadResult<std::string> parse_string();          // at '"'
  ReadStatus parse_ident(std::string_view rest);   // after the first letter
  ReadResult<Value> parse_number();                // at '-' or a digit
  // The error for a value that the expected type does not accept: scalars
  // are read for their description; '[' and '{' are described unread.
  Error invalid_type(std::string_view expected);

  // Nesting: `enter` at a peeked '[' or '{' (fails at the limit), `leave`
  // after its end.
  ReadStatus enter();
  void leave() { ++remaining_depth_; }

  // Sequence access after '[': true when an element follows, false at ']'.
  ReadResult<bool> seq_next(bool& first);
  ReadStatus end_seq();
  // Map access after '{': the next key, or nullopt at '}'.
  ReadResult<std::optional<std::string>> map_next_key(bool& first);
  ReadStatus map_colon();
  ReadStatus end_map();

 private:
  Error at(std::size_t index, std::string message) const;
  ReadResult<Value> parse_array();
  ReadResult<Value> parse_object();
  ReadStatus parse_string_into(std::string& out);
  ReadStatus skip_string();

  const char* p_;
  const char* begin_;
  const char* end_;
  int remaining_depth_ = 128;
};

}  // namespace lumenarch::json
