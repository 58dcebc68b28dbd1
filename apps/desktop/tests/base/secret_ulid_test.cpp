// ULIDs for secrets: canonical text, current time, random part never derived
// from the previous id.
#include <algorithm>
#include <array>
#include <cstdint>
#include <regex>
#include <vector>

#include <gtest/gtest.h>

#include "base/ids.hpp"
#include "base/time.hpp"

namespace ids = lumenarch::base::ids;

namespace {

using u128 = unsigned __int128;

u128 random_value(const ids::Ulid& u) {
  u128 v = 0;
  for (auto b : u.random) v = (v << 8) | b;
  return v;
}

TEST(SecretUlid, CanonicalTextWithTheCurrentTime) {
  const std::regex shape("[0-7][0-9A-HJKMNP-TV-Z]{25}");
  for (int i = 0; i < 200; ++i) {
    const auto before = lumenarch::base::time::now_unix_millis();
    const std::string id = ids::new_secret_ulid_string();
    const auto after = lumenarch::base::time::now_unix_millis();
    ASSERT_EQ(id.size(), 26u);
    ASSERT_TRUE(std::regex_match(id, shape)) << id;
    const auto parsed = ids::parse_ulid(id);
    ASSERT_TRUE(parsed) << id;
    EXPECT_EQ(parsed->to_string(), id);
    EXPECT_GE(static_cast<std::int64_t>(parsed->millis), before) << id;
    EXPECT_LE(static_cast<std::int64_t>(parsed->millis), after) << id;
  }
}

TEST(SecretUlid, RandomPartIsFreshEveryTime) {
  // Made in a tight loop, so most share a millisecond with their neighbour.
  constexpr int kCount = 1000;
  std::vector<ids::Ulid> made;
  made.reserve(kCount);
  for (int i = 0; i < kCount; ++i) made.push_back(ids::new_secret_ulid());

  std::vector<u128> randoms;
  for (std::size_t i = 0; i < made.size(); ++i) {
    randoms.push_back(random_value(made[i]));
    if (i > 0) {
      EXPECT_NE(randoms[i], randoms[i - 1] + 1) << "id " << i << " continues the previous one";
    }
  }
  // Distinct, and no two are one apart in any order.
  std::sort(randoms.begin(), randoms.end());
  for (std::size_t i = 1; i < randoms.size(); ++i) {
    ASSERT_NE(randoms[i], randoms[i - 1]) << "random part repeated";
    ASSERT_NE(randoms[i], randoms[i - 1] + 1) << "random parts one apart";
  }
  // Every one of the 80 bits is seen both set and clear: none is stuck.
  std::array<int, 80> ones{};
  for (const u128 r : randoms)
    for (int b = 0; b < 80; ++b) ones[static_cast<std::size_t>(b)] += static_cast<int>((r >> b) & 1);
  for (int b = 0; b < 80; ++b) {
    EXPECT_GT(ones[static_cast<std::size_t>(b)], 0) << "bit " << b;
    EXPECT_LT(ones[static_cast<std::size_t>(b)], kCount) << "bit " << b;
  }
}

TEST(SecretUlid, LeavesTheOrderedGeneratorOrdered) {
  std::string prev = ids::new_ulid_string();
  for (int i = 0; i < 200; ++i) {
    (void)ids::new_secret_ulid();
    const std::string next = ids::new_ulid_string();
    ASSERT_LT(prev, next);
    prev = next;
  }
}

}  // namespace
