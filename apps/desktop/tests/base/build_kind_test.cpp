#include "base/build_kind.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace lumenarch::base::build_kind {
namespace {

// The test build is a development build; a test run can close it, and only with "0".
TEST(BuildKind, TestRunClosesTheDevelopmentBuildOnlyWithZero) {
  ::setenv("LUMENARCH_TEST", "1", 1);
  struct Case {
    const char* name;
    const char* value;  // nullptr: unset
    bool expected;
  };
  const Case cases[] = {
      {"unset", nullptr, true},
      {"zero", "0", false},
      {"one", "1", true},
      {"empty", "", true},
      {"word", "off", true},
  };
  for (const auto& c : cases) {
    if (c.value) ::setenv("LUMENARCH_DEVELOPMENT", c.value, 1);
    else ::unsetenv("LUMENARCH_DEVELOPMENT");
    EXPECT_EQ(is_development(), c.expected) << c.name;
  }
  ::unsetenv("LUMENARCH_DEVELOPMENT");
  ::setenv("LUMENARCH_TEST", "0", 1);
  ::setenv("LUMENARCH_DEVELOPMENT", "0", 1);
  EXPECT_TRUE(is_development()) << "outside a test run the variable is not read";
  ::unsetenv("LUMENARCH_DEVELOPMENT");
  ::setenv("LUMENARCH_TEST", "1", 1);
}

}  // namespace
}  // namespace lumenarch::base::build_kind
