/*
 * Checks the two kinds of generated identifiers: ULIDs, which sort by the order they were made in
 * and can be parsed back, and random version 4 UUIDs. The shapes are matched by regular
 * expressions, and the clock brackets the ULID's timestamp from both sides.
 */
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "base/ids.hpp"
#include "base/time.hpp"

namespace ids = lumenarch::base::ids;

TEST(Ulid, CanonicalTextAndOrder) {
  // 26 characters of 5 bits hold 130 bits but a ULID has 128, so the first character goes no
  // higher than 7.
  const std::regex shape("[0-7][0-9A-HJKMNP-TV-Z]{25}");
  const auto before = lumenarch::base::time::now_unix_millis();
  std::string prev;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = ids::new_ulid_string();
    ASSERT_TRUE(std::regex_match(id, shape)) << id;
    // The comparison is strict, and many of these ids fall into the same millisecond, so the part
    // after the timestamp has to grow too.
    ASSERT_LT(prev, id) << "ids made in order sort in order";
    prev = id;
  }
  const auto parsed = ids::parse_ulid(prev);
  ASSERT_TRUE(parsed);
  EXPECT_GE(static_cast<std::int64_t>(parsed->millis), before);
  EXPECT_LE(static_cast<std::int64_t>(parsed->millis), lumenarch::base::time::now_unix_millis());
}

TEST(Ulid, ParsesOnlyCanonicalSpelling) {
  // The timestamp of the ULID format's own example.
  const auto u = ids::parse_ulid("01ARZ3NDEKTSV4RRFFQ69G5FAV");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->millis, 1469922850259u);
  EXPECT_EQ(u->to_string(), "01ARZ3NDEKTSV4RRFFQ69G5FAV");
  EXPECT_EQ(ids::parse_ulid("01arz3ndektsv4rrffq69g5fav"), u);
  EXPECT_TRUE(ids::is_ulid("7ZZZZZZZZZZZZZZZZZZZZZZZZZ"));

  // In turn: empty, one character short, one too many, a value beyond 128 bits, the letters I, L,
  // O and U that the alphabet leaves out, and a hyphen.
  for (const char* bad : {"", "01ARZ3NDEKTSV4RRFFQ69G5FA", "01ARZ3NDEKTSV4RRFFQ69G5FAVX",
                          "8ZZZZZZZZZZZZZZZZZZZZZZZZZ", "01ARZ3NDEKTSV4RRFFQ69G5FAI",
                          "01ARZ3NDEKTSV4RRFFQ69G5FAL", "01ARZ3NDEKTSV4RRFFQ69G5FAO",
                          "01ARZ3NDEKTSV4RRFFQ69G5FAU", "01ARZ3NDEKTSV4RRFFQ69G5FA-"})
    EXPECT_FALSE(ids::is_ulid(bad)) << bad;
}

TEST(Uuid, RandomVersion4Text) {
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string u = ids::new_uuid_v4();
    EXPECT_TRUE(std::regex_match(u, shape)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
}
