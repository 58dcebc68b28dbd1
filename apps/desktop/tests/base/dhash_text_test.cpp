/*
 * Pins down the text form of 64-bit picture hashes: reading and printing hexadecimal, counting
 * differing bits, and judging whether a hash has enough one bits to be of use. Text that does not
 * parse gives nullopt from parse and hamming_distance, but plain false from is_usable. The last
 * test closes the circle by parsing what to_text printed.
 */
#include "base/dhash_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace lumenarch::base::dhash {
namespace {

TEST(DhashText, Parse) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"ffffffffffffffff", UINT64_MAX},
      {"FFFFFFFFFFFFFFFF", UINT64_MAX},
      {"00000000000000000000ffff", 0xffffu},  // leading zeros beyond 16 digits
      {"1ffffffffffffffff", std::nullopt},    // 17 significant digits
      {"+1a", 0x1a},
      {"0", 0},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x1f", std::nullopt},
      {"12g4", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.value) << '"' << c.text << '"';
}

TEST(DhashText, UsableNeedsTwelveOneBits) {
  EXPECT_FALSE(is_usable("0000000000000000"));  // a uniform picture
  EXPECT_FALSE(is_usable("00000000000007ff"));  // 11 bits
  EXPECT_TRUE(is_usable("0000000000000fff"));   // 12 bits
  EXPECT_TRUE(is_usable("ffffffffffffffff"));
  EXPECT_FALSE(is_usable("not a hash"));
}

TEST(DhashText, HammingDistance) {
  EXPECT_EQ(hamming_distance("0f0f0f0f0f0f0f0f", "0F0F0F0F0F0F0F0F"), 0);
  EXPECT_EQ(hamming_distance("0000000000000000", "ffffffffffffffff"), 64);
  EXPECT_EQ(hamming_distance("00000000000000ff", "0000000000000000"), 8);
  EXPECT_EQ(hamming_distance("00000000000001ff", "0000000000000000"), 9);
  // One unreadable side is enough to leave no distance: here the left text, in the next line the
  // empty right one.
  EXPECT_EQ(hamming_distance("zz", "0"), std::nullopt);
  EXPECT_EQ(hamming_distance("0", ""), std::nullopt);
}

TEST(DhashText, ToTextIsSixteenLowerCaseDigits) {
  EXPECT_EQ(to_text(0), "0000000000000000");
  // 0xABCDEF fills six digits, so ten zeros are put in front to reach sixteen.
  EXPECT_EQ(to_text(0xABCDEFu), "0000000000abcdef");
  EXPECT_EQ(to_text(UINT64_MAX), "ffffffffffffffff");
  EXPECT_EQ(parse(to_text(0x0123456789abcdefull)), 0x0123456789abcdefull);
}

}  // namespace
}  // namespace lumenarch::base::dhash
