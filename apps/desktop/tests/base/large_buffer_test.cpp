/*
 * Checks that reserve_large leaves small requests to the string's own growth, gives large ones
 * their room at once, and keeps the text in each case.
 */
#include "base/large_buffer.hpp"

#include <gtest/gtest.h>

namespace lumenarch::base {
namespace {

TEST(LargeBuffer, RoomIsGivenToLargeBuffersOnlyAndTheTextKept) {
  struct Case {
    const char* name;
    std::size_t held, asked, at_least;
  };
  const Case cases[] = {
      {"a small one grows as strings do", 10, 1000, 0},
      {"a large one gets what it asks", 10, kLargeBuffer + 1, kLargeBuffer + 1},
      {"growing a large one at least doubles it", kLargeBuffer, kLargeBuffer + 1, 2 * kLargeBuffer},
  };
  for (const Case& c : cases) {
    std::string s(c.held, 'x');
    s.shrink_to_fit();
    const std::size_t before = s.capacity();
    reserve_large(s, c.asked);
    EXPECT_EQ(s, std::string(c.held, 'x')) << c.name;
    // Zero marks the small request, for which the capacity must not change at all; the other rows
    // give a lower bound, since a string may reserve more than asked.
    if (c.at_least == 0) EXPECT_EQ(s.capacity(), before) << c.name;
    else EXPECT_GE(s.capacity(), c.at_least) << c.name;
  }
}

}  // namespace
}  // namespace lumenarch::base
