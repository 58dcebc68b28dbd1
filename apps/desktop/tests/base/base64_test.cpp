// The URL-safe unpadded form: round trips, known texts and what it refuses.
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

#include "base/base64.hpp"

namespace base64 = lumenarch::base::base64;

namespace {

// Lengths 0 to 20 cover whole groups of three bytes as well as tails of one and two. Assertions
// stop at the first mismatch, which spares the reader thousands of repeated failures.
TEST(Base64Url, RoundTripsEveryLengthAndByte) {
  for (std::size_t n = 0; n <= 20; ++n) {
    // Each start value gives a different run, so every byte value lands in
    // every position of a group.
    for (unsigned start = 0; start < 256; ++start) {
      std::string bytes(n, '\0');
      // Stepping by 97 modulo 256 spreads the values: from start 0 the bytes run 0, 97, 194, 35.
      for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((start + i * 97) & 0xFF);
      const std::string text = base64::encode_url(bytes);
      // This is 4n/3 rounded up, the length without padding: 1 byte gives 2 characters, 2 give 3
      // and 3 give 4.
      ASSERT_EQ(text.size(), (n * 4 + 2) / 3) << "length " << n;
      ASSERT_EQ(text.find_first_of("=+/"), std::string::npos) << text;
      const auto back = base64::decode_url(text);
      ASSERT_TRUE(back) << text << ": " << back.error();
      ASSERT_EQ(*back, bytes) << text;
    }
  }
}

// A pair that must hold in both directions: `bytes` encodes to `text`, and `text` decodes to
// `bytes`.
struct Known {
  std::string bytes;
  std::string text;
};
// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter, so it
// must stay in the same namespace as the type.
void PrintTo(const Known& c, std::ostream* os) { *os << lumenarch::testing::case_label(c.bytes); }

class Base64UrlKnown : public ::testing::TestWithParam<Known> {};

TEST_P(Base64UrlKnown, EncodesAndDecodes) {
  EXPECT_EQ(base64::encode_url(GetParam().bytes), GetParam().text);
  const auto back = base64::decode_url(GetParam().text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, GetParam().bytes);
}

// `\xfb\xff` splits into the six-bit values 62, 63 and 60, which give `-`, `_` and `8`, so both
// URL-safe characters are covered. The last entry passes its length explicitly, because a plain
// literal would end at the first NUL.
INSTANTIATE_TEST_SUITE_P(Table, Base64UrlKnown, ::testing::Values(
    Known{"", ""},
    Known{"f", "Zg"},
    Known{"fo", "Zm8"},
    Known{"foo", "Zm9v"},
    Known{"foob", "Zm9vYg"},
    Known{"fooba", "Zm9vYmE"},
    Known{"foobar", "Zm9vYmFy"},
    Known{"\xfb\xff", "-_8"},
    Known{"\xff\xff\xff", "____"},
    Known{"\xf8\x3e\x0f", "-D4P"},
    Known{std::string("\0\0", 2), "AAA"}));

// A text that must not decode, with the exact message expected, offset included.
struct Refusal {
  std::string text;
  std::string error;
};
void PrintTo(const Refusal& c, std::ostream* os) { *os << lumenarch::testing::case_label(c.text); }

class Base64UrlRefuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(Base64UrlRefuses, WithReason) {
  const auto r = base64::decode_url(GetParam().text);
  ASSERT_FALSE(r) << "decoded " << GetParam().text;
  EXPECT_EQ(r.error(), GetParam().error);
}

// In `QR` the second character is 17, binary 010001; one byte uses just its top two bits, and the
// low four are not zero. Where two faults meet, the character is reported before the length:
// `Zm9v=` and `Zm9v!` both have five characters. Printable characters are quoted, while spaces,
// control characters and non-ASCII bytes appear in hex.
INSTANTIATE_TEST_SUITE_P(Table, Base64UrlRefuses, ::testing::Values(
    Refusal{"QQ==", "padding at offset 2; this form has none"},
    Refusal{"QQ=", "padding at offset 2; this form has none"},
    Refusal{"Zm9v=", "padding at offset 4; this form has none"},
    Refusal{"=", "padding at offset 0; this form has none"},
    Refusal{"QR", "unused bits of the character at offset 1 are not zero"},
    Refusal{"Zm9", "unused bits of the character at offset 2 are not zero"},
    Refusal{"Zm9vYh", "unused bits of the character at offset 5 are not zero"},
    Refusal{"a+b", "invalid character '+' at offset 1"},
    Refusal{"a/b", "invalid character '/' at offset 1"},
    Refusal{"Zm9v!", "invalid character '!' at offset 4"},
    Refusal{"Zm 9v", "invalid byte 0x20 at offset 2"},
    Refusal{"Zg\n", "invalid byte 0x0A at offset 2"},
    Refusal{"Zm9v\xc3\xa9", "invalid byte 0xC3 at offset 4"},
    Refusal{"A", "length 1 leaves one character over"},
    Refusal{"Zm9vY", "length 5 leaves one character over"},
    Refusal{"Zm9vYmFyA", "length 9 leaves one character over"}));

// The length without the bytes agrees with decoding, fault for fault.
TEST(Base64, DecodedSizeAgreesWithDecode) {
  // The padded form, with good and faulty texts mixed. The test does not say which are which; it
  // requires that both functions give the same verdict.
  const char* texts[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYmFy", "Zh==", "Zm9v\n", "Z===", "=Zm9", "Zg==Zg==", "Zm-v", "Zg"};
  for (const char* t : texts) {
    const auto bytes = base64::decode(t);
    const auto size = base64::decoded_size(t);
    // Asserted first, because the next lines read the value or the error of both results and need
    // them to be of the same kind.
    ASSERT_EQ(bytes.has_value(), size.has_value()) << t;
    if (bytes) EXPECT_EQ(bytes->size(), *size) << t;
    else EXPECT_EQ(bytes.error(), size.error()) << t;
  }
  // Long enough for whole groups and a tail.
  std::string raw;
  for (int i = 0; i < 1000; ++i) raw.push_back(static_cast<char>(i * 7));
  // 999 is a multiple of three and needs no padding, while 998 leaves a tail of two bytes and 1000
  // a tail of one.
  for (size_t n : {size_t{998}, size_t{999}, size_t{1000}}) {
    const std::string text = base64::encode(raw.substr(0, n));
    EXPECT_EQ(base64::decoded_size(text), n);
    EXPECT_EQ(base64::decode(text), raw.substr(0, n));
  }
}

}  // namespace
