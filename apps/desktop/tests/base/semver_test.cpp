/*
 * Checks which texts the version parser accepts, that an accepted version gives back its numbers
 * and its text, and that comparison follows semantic version precedence. Both tests build their
 * values through SemVer::parse, so the ordering test rests on the parsing one.
 */
#include <gtest/gtest.h>

#include "base/semver.hpp"

namespace lumenarch::base {
namespace {

TEST(SemVer, ParsesOnlySemanticVersions) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"26.10.1501", true}, {"1.0.0-rc.1+build.5", true}, {"0.0.0", true},
      {"26.10", false},     {"v1.0.0", false},            {"01.0.0", false},
      {"1.0.0-01", false},  {"1.0.0-", false},            {"1.0.0+", false},
      {" 1.0.0", false},    {"1.0.0.0", false},           {"99999999999999999999.0.0", false},
  };
  for (const Case& k : cases) EXPECT_EQ(SemVer::parse(k.text).has_value(), k.ok) << k.text;
  SemVer v = *SemVer::parse("26.10.1501");
  EXPECT_EQ(v.major, 26u);
  EXPECT_EQ(v.minor, 10u);
  EXPECT_EQ(v.patch, 1501u);
  EXPECT_EQ(SemVer::parse("1.2.3-beta.2+x")->to_string(), "1.2.3-beta.2+x");
}

// Numeric pre-release parts compare as numbers, so beta.2 ranks below beta.11, although plain text
// order would reverse them. A pre-release ranks below its release: 1.0.0-rc.1 comes before 1.0.0.
TEST(SemVer, PrecedenceAscending) {
  // Each ranks below the next.
  const char* order[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",   "1.0.0-beta.2",
                         "1.0.0-beta.11", "1.0.0-rc.1",  "1.0.0",            "1.0.1",        "1.2.0",
                         "26.10.1501",   "26.10.1502",   "26.11.0",          "100.0.0"};
  // Starts at 1 because each step looks back at its neighbour.
  for (size_t i = 1; i < std::size(order); ++i)
    EXPECT_LT(*SemVer::parse(order[i - 1]), *SemVer::parse(order[i])) << order[i - 1] << " < " << order[i];
  EXPECT_EQ(*SemVer::parse("1.0.0+a"), *SemVer::parse("1.0.0+b"));  // the build part never counts
}

}  // namespace
}  // namespace lumenarch::base
