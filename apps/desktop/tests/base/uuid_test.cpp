/*
 * Checks that parse_uuid takes the plain, hyphenated, braced and urn:uuid: forms, gives the same
 * canonical text for them, and refuses near misses.
 */
#include <gtest/gtest.h>

#include "base/uuid.hpp"

namespace lumenarch::base {
namespace {

TEST(Uuid, TheFourTextForms) {
  const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  // Hex digits may be in either case, even mixed; to_string writes them in lower case.
  for (const char* text : {"67e5504410b1426f9247bb680e5fe0c8", "67e55044-10b1-426f-9247-bb680e5fe0c8",
                           "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
                           "67E55044-10B1-426F-9247-BB680E5FE0C8", "urn:uuid:67E55044-10b1-426F-9247-bb680e5fe0c8"}) {
    auto u = parse_uuid(text);
    ASSERT_TRUE(u) << text;
    EXPECT_EQ(u->to_string(), canonical) << text;
  }
}

TEST(Uuid, RejectsEverythingElse) {
  // Near misses: 31 or 33 digits, a non-hex digit, hyphens missing or misplaced, an unclosed
  // brace, a leading blank. The urn prefix must be lower case, and both it and braces need the
  // hyphenated form inside.
  for (const char* text : {"", "67e5504410b1426f9247bb680e5fe0c", "67e5504410b1426f9247bb680e5fe0c8a",
                           "67e55044-10b1-426f-9247-bb680e5fe0cg", "67e5504410b1-426f-9247-bb680e5fe0c8",
                           "67e55044-10b1426f-9247-bb680e5fe0c8-", "{67e55044-10b1-426f-9247-bb680e5fe0c8",
                           "(67e55044-10b1-426f-9247-bb680e5fe0c8)", "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
                           "urn:uuid:67e5504410b1426f9247bb680e5fe0c8", "{67e5504410b1426f9247bb680e5fe0c8}",
                           " 67e55044-10b1-426f-9247-bb680e5fe0c8", "67e55044+10b1-426f-9247-bb680e5fe0c8"}) {
    EXPECT_FALSE(parse_uuid(text)) << text;
  }
}

}  // namespace
}  // namespace lumenarch::base
