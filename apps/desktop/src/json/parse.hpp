#pragma once
// The strict text parser. Errors carry the reader's exact messages with the
// position where parsing stopped: an error at an offending byte names that
// byte's column, an end-of-input error the last consumed byte (0 for empty
// input). Nothing but white space (space, tab, line feed, carriage return)
// may follow the document.

#include <cstddef>
#include <string_view>

#include "json/error.hpp"
#include "json/value.hpp"

namespace lumenarch::json {

// Nesting of arrays and objects at which parsing stops with
// "recursion limit exceeded" (the 128th level fails).
inline constexpr int kMaxDepth = 128;

// Parses one whole JSON document. Texts must be valid UTF-8 ("invalid
// unicode code point" otherwise); integers beyond the 64-bit ranges become
// floats; a float that overflows is "number out of range". In an object a
// repeated key keeps its last value.
ReadResult<Value> parse(std::string_view text);

// The value at the front of a text and the offset just past it.
struct Prefix {
  Value value;
  std::size_t end = 0;
};

// Reads one value after any leading white space and stops where its text
// ends: whatever follows is left unread, so a reply that carries more than
// one value, or a sequence of values, can be read value by value. A number
// ends at its first non-number byte ("12 34" is 12). Errors and positions
// are those of `parse` for the same first value; an empty or white-space
// text is its end-of-input error.
ReadResult<Prefix> parse_prefix(std::string_view text);

}  // namespace lumenarch::json
