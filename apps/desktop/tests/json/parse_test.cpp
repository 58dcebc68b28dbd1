// The text parser: messages, positions, number kinds, nesting limit.
#include <gtest/gtest.h>

#include "support/test_support.hpp"

#include <cmath>
#include <string>

#include "json/parse.hpp"
#include "json/write.hpp"

namespace lumenarch::json {
namespace {

// Pins what parse does with a whole document: the exact message and position of a refusal, the
// kind and value a number gets, how strings are decoded and how object keys are ordered. The table
// of bad inputs compares the full display text, so a changed word or column shows up as a failure.
// The other tests mostly read accepted values back through the accessors of Value or through
// to_string. No test depends on another.
struct SyntaxCase {
  std::string input;
  std::string error;
};
void PrintTo(const SyntaxCase& c, std::ostream* os) { *os << lumenarch::testing::case_label(c.input); }

class SyntaxErrors : public ::testing::TestWithParam<SyntaxCase> {};

TEST_P(SyntaxErrors, MessageAndPosition) {
  auto r = parse(GetParam().input);
  // The streamed text is evaluated only when the assertion fails, which is when r does hold a
  // value to print.
  ASSERT_FALSE(r) << "parsed: " << to_string(*r);
  EXPECT_EQ(r.error().display(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(Table, SyntaxErrors, ::testing::Values(
    SyntaxCase{"", "EOF while parsing a value at line 1 column 0"},
    SyntaxCase{"   ", "EOF while parsing a value at line 1 column 3"},
    SyntaxCase{"[", "EOF while parsing a list at line 1 column 1"},
    SyntaxCase{"[1", "EOF while parsing a list at line 1 column 2"},
    SyntaxCase{"[1,", "EOF while parsing a value at line 1 column 3"},
    SyntaxCase{"{", "EOF while parsing an object at line 1 column 1"},
    SyntaxCase{"{\"a\"", "EOF while parsing an object at line 1 column 4"},
    SyntaxCase{"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
    SyntaxCase{"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
    SyntaxCase{"{\"a\":", "EOF while parsing a value at line 1 column 5"},
    SyntaxCase{"\"abc", "EOF while parsing a string at line 1 column 4"},
    SyntaxCase{"\"\\u00", "EOF while parsing a string at line 1 column 5"},
    SyntaxCase{"\"\\", "EOF while parsing a string at line 1 column 2"},
    SyntaxCase{"{\"a\" 1}", "expected `:` at line 1 column 6"},
    SyntaxCase{"[1 2]", "expected `,` or `]` at line 1 column 4"},
    SyntaxCase{"[1}", "expected `,` or `]` at line 1 column 3"},
    SyntaxCase{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
    SyntaxCase{"{\"a\":1]", "expected `,` or `}` at line 1 column 7"},
    SyntaxCase{"nul", "EOF while parsing a value at line 1 column 3"},
    SyntaxCase{"nulx", "expected ident at line 1 column 4"},
    SyntaxCase{"tRue", "expected ident at line 1 column 2"},
    SyntaxCase{"x", "expected value at line 1 column 1"},
    SyntaxCase{"]", "expected value at line 1 column 1"},
    SyntaxCase{"[,1]", "expected value at line 1 column 2"},
    SyntaxCase{"\"\\x\"", "invalid escape at line 1 column 3"},
    SyntaxCase{"\"\\u12G4\"", "invalid escape at line 1 column 6"},
    SyntaxCase{"01", "invalid number at line 1 column 2"},
    SyntaxCase{"-", "EOF while parsing a value at line 1 column 1"},
    SyntaxCase{"-a", "invalid number at line 1 column 2"},
    SyntaxCase{"1.", "EOF while parsing a value at line 1 column 2"},
    SyntaxCase{"1.a", "invalid number at line 1 column 3"},
    SyntaxCase{"1e", "EOF while parsing a value at line 1 column 2"},
    SyntaxCase{"1e+", "EOF while parsing a value at line 1 column 3"},
    SyntaxCase{"1ex", "invalid number at line 1 column 3"},
    SyntaxCase{"1e400", "number out of range at line 1 column 5"},
    SyntaxCase{"[-1.5e400]", "number out of range at line 1 column 9"},
    SyntaxCase{"1e99999999999", "number out of range at line 1 column 12"},
    SyntaxCase{"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
    SyntaxCase{"{1:2}", "key must be a string at line 1 column 2"},
    SyntaxCase{"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
    SyntaxCase{"\"\\ud800\\x\"", "unexpected end of hex escape at line 1 column 9"},
    SyntaxCase{"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
    SyntaxCase{"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
    SyntaxCase{"\"\xff\"", "invalid unicode code point at line 1 column 3"},
    SyntaxCase{"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
    SyntaxCase{"[1,]", "trailing comma at line 1 column 4"},
    SyntaxCase{"{\"a\":1,}", "trailing comma at line 1 column 8"},
    SyntaxCase{"1 2", "trailing characters at line 1 column 3"},
    SyntaxCase{"[]]", "trailing characters at line 1 column 3"},
    SyntaxCase{"{}x", "trailing characters at line 1 column 3"},
    // Positions across lines: columns count bytes from the line start.
    SyntaxCase{"{\n  \"a\": tru\n}", "expected ident at line 3 column 0"},
    SyntaxCase{"[\n1,\n2\n", "EOF while parsing a list at line 4 column 0"},
    SyntaxCase{"{\n  \"名\": [1, 2,]\n}", "trailing comma at line 2 column 16"},
    SyntaxCase{"[\n  {\"a\": 1}\n  {\"b\": 2}\n]", "expected `,` or `]` at line 3 column 3"}));

// 127 levels are accepted and the 128th is refused as soon as it opens, so the column is that of
// the 128th bracket.
TEST(Parse, NestingLimitIs128) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse(ok));
  std::string deep = std::string(128, '[') + std::string(128, ']');
  auto r = parse(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  // The objects are never closed. The limit has to strike at the 128th brace, before the parser
  // reaches the end of the text and would report an EOF error instead.
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  auto o = parse(objects);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message, "recursion limit exceeded");
}

TEST(Parse, NumberKindsStayApart) {
  struct Case {
    const char* text;
    Kind kind;
  };
  // An integer stays Unsigned up to 2^64 - 1 and Negative down to -2^63; one step past either end
  // makes it a Float instead of an error. A fraction or an exponent also makes a Float, even when
  // the value is whole, as in 1e2.
  for (auto [text, kind] : {Case{"0", Kind::Unsigned}, Case{"18446744073709551615", Kind::Unsigned},
                            Case{"-1", Kind::Negative}, Case{"-9223372036854775808", Kind::Negative},
                            Case{"-9223372036854775809", Kind::Float}, Case{"18446744073709551616", Kind::Float},
                            Case{"-0", Kind::Float}, Case{"1.0", Kind::Float}, Case{"1e2", Kind::Float},
                            Case{"1E2", Kind::Float}}) {
    auto v = parse(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(v->kind(), kind) << text;
  }
  EXPECT_EQ(parse("18446744073709551615")->as_unsigned(), UINT64_MAX);
  EXPECT_EQ(parse("-9223372036854775808")->as_negative(), INT64_MIN);
  EXPECT_EQ(parse("18446744073709551616")->as_float(), 18446744073709551616.0);
  // -0 compares equal to 0, so only the sign bit shows that the minus survived; an integer kind
  // could not hold it.
  EXPECT_TRUE(std::signbit(parse("-0")->as_float()));
  // Equality takes the kind into account, so 1 and 1.0 are different values although they are
  // numerically the same.
  EXPECT_NE(*parse("1"), *parse("1.0"));
  EXPECT_NE(*parse("1"), *parse("-1"));
}

TEST(Parse, FloatsAreCorrectlyRounded) {
  struct Case {
    const char* text;
    double value;
  };
  // These are boundary cases: the smallest subnormal, the smallest normal and the largest finite
  // double, and digits that fall between two doubles. 9007199254740993 is 2^53 + 1, which has no
  // double of its own and goes to the even neighbour below. Too small a number becomes 0 without
  // an error, unlike 1e400, and a zero mantissa stays 0 whatever its exponent.
  for (auto [text, value] : {Case{"0.1", 0.1}, Case{"5e-324", 5e-324}, Case{"2.2250738585072014e-308", 2.2250738585072014e-308},
                             Case{"1.7976931348623157e308", 1.7976931348623157e308}, Case{"1e-400", 0.0},
                             Case{"0.30000000000000004", 0.30000000000000004}, Case{"9007199254740993", 9007199254740992.0},
                             Case{"123456789012345678901234567890", 1.2345678901234568e29},
                             Case{"0e99999999999", 0.0}, Case{"1e-99999999999", 0.0}}) {
    auto v = parse(text);
    ASSERT_TRUE(v) << text << ": " << v.error().display();
    // The comparison is exact on purpose; a tolerance would hide an error in the last bit.
    // as_double is used because 9007199254740993 fits an unsigned integer and is not stored as a
    // Float.
    EXPECT_EQ(v->as_double(), value) << text;
  }
}

TEST(Parse, StringsAndEscapes) {
  auto v = parse(R"(["\"\\\/\b\f\n\r\t", "\u00e9\u4e2d", "\ud83d\ude00", "\u0000", "中文"])");
  ASSERT_TRUE(v) << v.error().display();
  EXPECT_EQ((*v)[0].as_string(), "\"\\/\b\f\n\r\t");
  EXPECT_EQ((*v)[1].as_string(), "é中");
  // The two escapes are the halves of one surrogate pair and must join into a single character.
  EXPECT_EQ((*v)[2].as_string(), "😀");
  // The length is given explicitly because a string built from the literal "\0" would be empty.
  // The parsed string must keep the NUL as an ordinary byte.
  EXPECT_EQ((*v)[3].as_string(), std::string(1, '\0'));
  EXPECT_EQ((*v)[4].as_string(), "中文");
}

// Keys come out by byte value: the empty key first, then B (0x42) before a (0x61), and é last
// because its first UTF-8 byte is 0xC3. The second b replaces the first, so its value is 4.
TEST(Parse, ObjectsSortKeysByBytesAndKeepTheLastDuplicate) {
  auto v = parse(R"({"b":1,"a":2,"B":3,"b":4,"é":5,"":6})");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_string(*v), R"({"":6,"B":3,"a":2,"b":4,"é":5})");
}

TEST(Parse, WhiteSpaceIsOnlyTheFourJsonCharacters) {
  EXPECT_TRUE(parse(" \t\r\n[ 1 , 2 ]\n "));
  // A form feed counts as white space for isspace in C, but here it must be refused as the start
  // of a value.
  auto r = parse("\f1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "expected value at line 1 column 1");
}

}  // namespace
}  // namespace lumenarch::json
