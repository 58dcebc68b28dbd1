// One value from the front of a text: where it ends, and the same errors as
// the whole-document parser.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

#include "json/parse.hpp"
#include "json/write.hpp"

namespace lumenarch::json {
namespace {

// Checks parse_prefix, which reads one JSON value from the front of a text and returns it with the
// offset just past its last byte. One table pins the value and offset for texts that may go on
// after the value; a second pins the error texts and compares each error with the one parse gives
// for the same input. The last test adds up the offsets to walk through several values in one
// string.
struct PrefixCase {
  std::string input;
  std::string value;  // compact text of the value read
  std::size_t end;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PrefixCase; without it a failing case would be printed as raw bytes.
void PrintTo(const PrefixCase& c, std::ostream* os) { *os << lumenarch::testing::case_label(c.input); }

class PrefixValues : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(PrefixValues, ValueAndEnd) {
  const auto r = parse_prefix(GetParam().input);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(to_string(r->value), GetParam().value);
  EXPECT_EQ(r->end, GetParam().end);
}

// The end counts white space before the value but none after it: "  [1,2]" ends at 2 + 5 = 7,
// while "[1] " ends at 3. What follows needs no separator and need not be JSON, so "12x" gives 12
// and "nullnull" gives the first null.
INSTANTIATE_TEST_SUITE_P(Table, PrefixValues, ::testing::Values(
    PrefixCase{"{\"a\":1} tail", "{\"a\":1}", 7},
    PrefixCase{"  [1,2]\n{\"b\":2}", "[1,2]", 7},
    PrefixCase{"\n\t\r {}", "{}", 6},
    PrefixCase{"{\"a\":[1,{\"b\":null}]}{\"c\":3}", "{\"a\":[1,{\"b\":null}]}", 20},
    PrefixCase{"[]]", "[]", 2},
    PrefixCase{"{}}", "{}", 2},
    PrefixCase{"12 34", "12", 2},
    PrefixCase{"1234", "1234", 4},
    PrefixCase{"12x", "12", 2},
    PrefixCase{"-0.5e3,", "-500.0", 6},
    PrefixCase{"7]", "7", 1},
    PrefixCase{"0 123", "0", 1},
    PrefixCase{"\"s\"x", "\"s\"", 3},
    PrefixCase{"\"a\\\"b\" \"c\"", "\"a\\\"b\"", 6},
    PrefixCase{"true false", "true", 4},
    PrefixCase{"nullnull", "null", 4},
    PrefixCase{"false", "false", 5},
    PrefixCase{"[1] ", "[1]", 3}));

struct ErrorCase {
  std::string input;
  std::string error;
};
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << lumenarch::testing::case_label(c.input); }

class PrefixErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(PrefixErrors, SameAsTheWholeParser) {
  const auto r = parse_prefix(GetParam().input);
  ASSERT_FALSE(r) << "read " << to_string(r->value) << " ending at " << r->end;
  EXPECT_EQ(r.error().display(), GetParam().error);
  // Both parsers have to fail here, so the fault must lie inside the first value. A text like "12
  // 34" would not fit this table, because parse_prefix reads the 12.
  const auto whole = parse(GetParam().input);
  ASSERT_FALSE(whole);
  EXPECT_EQ(r.error(), whole.error());
}

INSTANTIATE_TEST_SUITE_P(Table, PrefixErrors, ::testing::Values(
    ErrorCase{"", "EOF while parsing a value at line 1 column 0"},
    ErrorCase{"   ", "EOF while parsing a value at line 1 column 3"},
    ErrorCase{"\n\n", "EOF while parsing a value at line 3 column 0"},
    ErrorCase{"{", "EOF while parsing an object at line 1 column 1"},
    ErrorCase{"[1,", "EOF while parsing a value at line 1 column 3"},
    ErrorCase{"[1 2] 3", "expected `,` or `]` at line 1 column 4"},
    ErrorCase{"{\"a\" 1} {}", "expected `:` at line 1 column 6"},
    ErrorCase{"[1,] 2", "trailing comma at line 1 column 4"},
    ErrorCase{"x", "expected value at line 1 column 1"},
    ErrorCase{"  ]", "expected value at line 1 column 3"},
    ErrorCase{"tru", "EOF while parsing a value at line 1 column 3"},
    ErrorCase{"nulx", "expected ident at line 1 column 4"},
    ErrorCase{"\"abc", "EOF while parsing a string at line 1 column 4"},
    ErrorCase{"1.", "EOF while parsing a value at line 1 column 2"},
    ErrorCase{"1.a", "invalid number at line 1 column 3"},
    ErrorCase{"-x", "invalid number at line 1 column 2"},
    ErrorCase{"0123", "invalid number at line 1 column 2"},
    ErrorCase{"\n  {\"a\":\n\"\\q\"}", "invalid escape at line 3 column 3"}));

TEST(ParsePrefix, ReadsASequenceValueByValue) {
  const std::string text = " 1 [2]{\"a\":3}\n\"x\" null ";
  std::vector<std::string> read;
  std::size_t at = 0;
  for (;;) {
    const std::string_view rest = std::string_view(text).substr(at);
    // Trailing white space has to end the loop here, since parse_prefix reports an EOF error for a
    // blank text.
    if (rest.find_first_not_of(" \t\r\n") == std::string_view::npos) break;
    const auto r = parse_prefix(rest);
    ASSERT_TRUE(r) << r.error().display();
    // An end of 0 would leave the position unchanged and the loop would never finish.
    ASSERT_GT(r->end, 0u);
    read.push_back(to_string(r->value));
    at += r->end;
  }
  EXPECT_EQ(read, (std::vector<std::string>{"1", "[2]", "{\"a\":3}", "\"x\"", "null"}));
  // The ends are 2, 4, 7, 4 and 5, which add up to 22 of 23 bytes; the last space belongs to no
  // value.
  EXPECT_EQ(at, text.size() - 1);
}

}  // namespace
}  // namespace lumenarch::json
