// The harness's result checks: what they accept and what they report.
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>

#include "support/results.hpp"

namespace lumenarch::testing {
namespace {

using ::testing::ExplainMatchResult;
using ::testing::StringMatchResultListener;

Result<int> seven() { return 7; }
Result<int> refused() { return fail(AppError::other("素材不存在")); }
Status not_written() { return fail(AppError::other("写入失败")); }

// Runs a matcher, checks its verdict and returns what it wrote to the listener. EXPECT_EQ does not
// stop on a wrong verdict, so the text is still compared.
template <class M, class R>
std::string explain(const M& matcher, const R& r, bool expect_match) {
  StringMatchResultListener listener;
  EXPECT_EQ(ExplainMatchResult(matcher, r, &listener), expect_match);
  return listener.str();
}

TEST(ResultChecks, MatchersAcceptOnlyTheirOutcomeAndShowTheErrorText) {
  // IsOk explains nothing when it matches, whereas FailsWith reports the error text on a match as
  // well.
  EXPECT_EQ(explain(IsOk(), seven(), true), "");
  EXPECT_EQ(explain(IsOk(), refused(), false), "failed with \"素材不存在\"");
  EXPECT_EQ(explain(IsOk(), Status(), true), "");
  EXPECT_EQ(explain(FailsWith("素材不存在"), refused(), true), "failed with \"素材不存在\"");
  EXPECT_EQ(explain(FailsWith("其他"), refused(), false), "failed with \"素材不存在\"");
  EXPECT_EQ(explain(FailsWith("素材不存在"), seven(), false), "succeeded");
  EXPECT_EQ(::testing::DescribeMatcher<Result<int>>(FailsWith("x")), "fails with \"x\"");
}

TEST(ResultChecks, OkGivesTheValueOrFailsWithTheErrorText) {
  EXPECT_EQ(ok(seven()), 7);
  // EXPECT_NONFATAL_FAILURE wants exactly one failure. ok() records it and returns a default int,
  // so the inner comparison with 0 must hold or there would be two.
  EXPECT_NONFATAL_FAILURE(EXPECT_EQ(ok(refused()), 0), "素材不存在");
  EXPECT_NONFATAL_FAILURE(ok(not_written()), "写入失败");
  EXPECT_EQ(error_text(refused()), "素材不存在");
  EXPECT_EQ(error_text(seven()), "<ok>");
}

}  // namespace
}  // namespace lumenarch::testing
