/*
 * Checks a registry that holds one shared object per type: a second object of a type is refused
 * and the first stays, while another type gets its own place.
 */
#include "shell/state_registry.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lumenarch::shell {
namespace {

struct Counter { int n = 0; };

TEST(StateRegistry, KeepsTheFirstObjectOfAType) {
  StateRegistry reg;
  EXPECT_EQ(reg.try_get<Counter>(), nullptr);
  auto first = std::make_shared<Counter>(Counter{1});
  EXPECT_TRUE(reg.manage(first));
  EXPECT_FALSE(reg.manage(std::make_shared<Counter>(Counter{2})));
  // Compares pointers, so a copy would not pass.
  EXPECT_EQ(reg.try_get<Counter>(), first);
  EXPECT_TRUE(reg.manage(std::make_shared<std::string>("other type")));
  EXPECT_EQ(*reg.try_get<std::string>(), "other type");
  EXPECT_EQ(reg.try_get<Counter>()->n, 1);
}

}  // namespace
}  // namespace lumenarch::shell
