// Data URLs from the interface: the payload after the first comma as strict
// base64, and the declared media type.
#include "commands/library/import_data_url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lumenarch::commands::library {
namespace {

// Rows of input text go through decode_data_url and data_url_media_type, and the outcome is
// compared with the row's expected value. text_of turns decoded bytes into a string so that they
// compare directly with the expected text. The decoder's tables vary the payload and the media
// type's table varies the head. Refusals are compared as whole display texts, so their wording and
// offsets are fixed here too.
std::string text_of(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

TEST(DataUrl, DecodesThePayloadAfterTheFirstComma) {
  struct Case {
    std::string url;
    std::string bytes;
  };
  // The +/+/ row covers digits 62 and 63: 111110 111111 111110 111111 regroups to the bytes FB FF
  // BF. An empty payload is accepted and gives no bytes.
  const Case cases[] = {
      {"data:image/png;base64,aGVsbG8=", "hello"},
      {"data:image/png;base64,aGVsbG8h", "hello!"},
      {"data:image/png;base64,aGk=", "hi"},
      {"data:image/png;base64,aA==", "h"},
      {"data:image/png;base64,", ""},
      {"aGVsbG8=", "hello"},                  // no comma: the whole text
      {"anything at all,aGk=", "hi"},         // the head is not looked at
      {"data:x,+/+/", std::string("\xfb\xff\xbf", 3)},
  };
  for (const auto& c : cases) {
    auto r = decode_data_url(c.url);
    // The streamed r.error() is evaluated only when the assertion fails, so a successful result is
    // never asked for its error.
    ASSERT_TRUE(r) << c.url << ": " << r.error().display();
    EXPECT_EQ(text_of(*r), c.bytes) << c.url;
  }
}

TEST(DataUrl, RefusesEveryNonCanonicalPayloadWithItsFault) {
  struct Case {
    std::string url;
    std::string fault;
  };
  // Offsets count from the start of the payload, not of the URL. A bad character is reported ahead
  // of a bad length: "aGk=" plus a newline has length 5, yet the newline at offset 4 is named. In
  // aGl= the l is 37, binary 100101, whose last two bits fall outside the decoded bytes and must
  // be zero.
  const Case cases[] = {
      {"data:image/png;base64,aGVsbG8", "length 7 is not a multiple of 4 (padding missing or surplus)"},
      {"data:image/png;base64,aGk", "length 3 is not a multiple of 4 (padding missing or surplus)"},
      {"data:image/png;base64,aGk==", "length 5 is not a multiple of 4 (padding missing or surplus)"},
      {"data:,a===", "3 padding characters at offset 1; at most 2 are allowed"},
      {"data:,====", "4 padding characters at offset 0; at most 2 are allowed"},
      {"data:,aGk=aGk=", "padding at offset 3 is followed by data at offset 4"},
      {"data:,aG!k", "invalid character '!' at offset 2"},
      {"data:,aGVs bG8=", "invalid byte 0x20 at offset 4"},
      {"data:,aGVs\nbG8=", "invalid byte 0x0A at offset 4"},
      {"data:,aGk=\n", "invalid byte 0x0A at offset 4"},
      {"data:,aGVsbG8-", "invalid character '-' at offset 7"},  // the URL-safe alphabet is not taken
      {"data:,aGl=", "unused bits of the character at offset 2 are not zero"},
      {"data:,aB==", "unused bits of the character at offset 1 are not zero"},
      {"data:,aGk=,aGk=", "invalid character ',' at offset 4"},  // only the first comma splits
  };
  for (const auto& c : cases) {
    auto r = decode_data_url(c.url);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().display(), "media: data URL base64 解码失败: " + c.fault) << c.url;
  }
}

TEST(DataUrl, DeclaredMediaType) {
  struct Case {
    std::string url;
    std::string type;
  };
  // The type ends at the first semicolon, or at the comma if there is none, and keeps its letter
  // case. The "data:" beginning is matched case-sensitively, so "Data:" gives an empty type.
  const Case cases[] = {
      {"data:image/png;base64,AAAA", "image/png"},
      {"data:image/jpeg,AAAA", "image/jpeg"},
      {"data:IMAGE/PNG;base64,AAAA", "IMAGE/PNG"},
      {"data:;base64,AAAA", ""},
      {"data:image/webp;charset=x;base64,AAAA", "image/webp"},
      {"image/png;base64,AAAA", ""},   // no "data:" beginning
      {"data:image/png;base64", ""},   // no comma
      {"Data:image/png,AAAA", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(data_url_media_type(c.url), c.type) << c.url;
}

}  // namespace
}  // namespace lumenarch::commands::library
