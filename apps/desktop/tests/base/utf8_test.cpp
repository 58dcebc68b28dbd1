#include <gtest/gtest.h>

#include "base/utf8.hpp"

namespace utf8 = lumenarch::base::utf8;

namespace {
const std::string R = "\xEF\xBF\xBD";  // U+FFFD
}

TEST(Utf8, LossyDecodingReplacesEachMaximalSubpart) {
  struct Case { std::string in, out; };
  const Case cases[] = {
      {"plain ascii", "plain ascii"},
      {"\xE4\xB8\xAD\xF0\x9F\x98\x80", "\xE4\xB8\xAD\xF0\x9F\x98\x80"},
      // The example of the Unicode standard: F1 80 80 and E1 80 are one subpart each.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + R + R + R + "b" + R + "c" + R + R + "d"},
      {"\xC0\xAF", R + R},                 // overlong lead bytes never start a sequence
      {"\xE0\x80\xAF", R + R + R},         // E0 needs A0..BF next
      {"\xED\xA0\x80", R + R + R},         // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R}, // beyond U+10FFFF
      {"\xF5\x80", R + R},
      {"\xE2\x82", R},                     // truncated at the end
      {"\xF0\x9F\x98" "A", R + "A"},
      {"\xFF\xFE", R + R},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::from_lossy(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_EQ(utf8::is_valid(c.in), c.in == c.out) << testing::PrintToString(c.in);
  }
}

TEST(Utf8, CountsAndCutsByCharacter) {
  const std::string s = "a\xE4\xB8\xAD\xF0\x9F\x98\x80z";  // a 中 😀 z
  EXPECT_EQ(utf8::char_count(s), 4u);
  EXPECT_EQ(utf8::take_chars(s, 2), "a\xE4\xB8\xAD");
  EXPECT_EQ(utf8::take_chars(s, 10), s);
  EXPECT_EQ(utf8::drop_chars(s, 2), "\xF0\x9F\x98\x80z");
  EXPECT_EQ(utf8::substr_chars(s, 1, 2), "\xE4\xB8\xAD\xF0\x9F\x98\x80");
  EXPECT_EQ(utf8::substr_chars(s, 4, 2), "");
  // Invalid bytes count as lossy decoding shows them, and a cut keeps a subpart whole.
  EXPECT_EQ(utf8::char_count("a\xF1\x80\x80" "b"), 3u);
  EXPECT_EQ(utf8::take_chars("a\xF1\x80\x80" "b", 2), "a\xF1\x80\x80");
  EXPECT_EQ(utf8::to_u32(s), U"a中😀z");
  EXPECT_EQ(utf8::from_u32(U"a中😀z"), s);
}

TEST(Utf8, CountsUtf16Units) {
  EXPECT_EQ(utf8::utf16_length(""), 0u);
  EXPECT_EQ(utf8::utf16_length("abc"), 3u);
  EXPECT_EQ(utf8::utf16_length("图片"), 2u);
  EXPECT_EQ(utf8::utf16_length("😀a"), 3u);
  EXPECT_EQ(utf8::utf16_length("\xEF\xBF\xBF\xF0\x90\x80\x80"), 3u);  // U+FFFF, U+10000
  EXPECT_EQ(utf8::utf16_length("a\xF1\x80\x80" "b"), 3u);           // a broken subpart is one unit
}

TEST(Utf8, WhiteSpaceIsTheUnicodeProperty) {
  int count = 0;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) count += utf8::is_white_space(cp);
  EXPECT_EQ(count, 25);
  for (char32_t cp : {U'\u0085', U'\u00A0', U'\u1680', U'\u2007', U'\u202F', U'\u3000', U'\u2029'})
    EXPECT_TRUE(utf8::is_white_space(cp)) << static_cast<unsigned>(cp);
  // Look like space but are not White_Space.
  for (char32_t cp : {U'\u200B', U'\uFEFF', U'\u180E', U'\u2060'})
    EXPECT_FALSE(utf8::is_white_space(cp)) << static_cast<unsigned>(cp);
}

TEST(Utf8, TrimAndSplit) {
  struct Case { std::string in, trimmed; };
  const Case cases[] = {
      {"\xE3\x80\x80\xC2\xA0 x y\xE2\x80\xA9\xC2\x85", "x y"},
      {" \t\n", ""},
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero-width space stays
      {"x \xFF", "x \xFF"},  // an invalid byte is not space
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::trim(c.in), c.trimmed) << testing::PrintToString(c.in);
  EXPECT_TRUE(utf8::is_blank("\xE3\x80\x80 \t"));
  EXPECT_FALSE(utf8::is_blank(" a "));
  EXPECT_EQ(utf8::trim_start("  a "), "a ");
  EXPECT_EQ(utf8::trim_end("  a "), "  a");

  const auto parts = utf8::split_white_space("\xE3\x80\x80one  two\xC2\xA0three\n");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], "one");
  EXPECT_EQ(parts[1], "two");
  EXPECT_EQ(parts[2], "three");
  EXPECT_TRUE(utf8::split_white_space(" \t ").empty());

  // A reason in brackets, and no empty brackets for a blank one.
  EXPECT_EQ(utf8::parenthesized(" 连接被拒绝\n"), "（连接被拒绝）");
  EXPECT_EQ(utf8::parenthesized(""), "");
  EXPECT_EQ(utf8::parenthesized("\xE3\x80\x80 \t"), "");
}
