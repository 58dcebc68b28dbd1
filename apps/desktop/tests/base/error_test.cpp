/*
 * Checks how AppError turns into text for display and for debugging, which details it keeps from
 * system and database errors, and how TRY_ASSIGN hands an error up through nested calls. The half
 * and quarter helpers exist for that last check.
 */
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "base/error.hpp"

using lumenarch::AppError;
using lumenarch::DbError;
using lumenarch::Result;

TEST(AppError, DisplayPrefixes) {
  struct Case { AppError err; const char* text; };
  const Case cases[] = {
      {AppError::other("应用数据目录不可用"), "应用数据目录不可用"},
      {AppError::jimeng("x"), "即梦: x"},
      {AppError::not_found("x"), "not found: x"},
      {AppError::codex(""), "codex: "},
      {AppError::cloud("c"), "cloud: c"},
      {AppError::media("m"), "media: m"},
      {AppError::db(DbError{0, 0, "Query returned no rows"}), "db: Query returned no rows"},
      {AppError::migration("boom"), "migration: boom"},
      {AppError::io_other("CLI profile must not be a symbolic link"),
       "io: CLI profile must not be a symbolic link"},
  };
  // An error made by other shows its message bare, while the remaining kinds put a prefix first,
  // which stays even when the message is empty ("codex: ").
  for (const auto& c : cases) EXPECT_EQ(c.err.display(), c.text);
}

TEST(AppError, IoKeepsErrno) {
  AppError e = AppError::io_errno(ENOENT);
  // ENOENT is 2 on Linux, which gives the number in the expected text.
  EXPECT_EQ(e.display(), std::string("io: ") + std::strerror(ENOENT) + " (os error 2)");
  ASSERT_NE(e.io_error(), nullptr);
  EXPECT_TRUE(e.io_error()->is_not_found());
  EXPECT_TRUE(e.has_source());
}

TEST(AppError, SourceAndDebug) {
  EXPECT_FALSE(AppError::codex("x").has_source());
  AppError db = AppError::db(DbError{1, 1, "no such table: x"});
  EXPECT_TRUE(db.has_source());
  EXPECT_EQ(db.db_error()->message, "no such table: x");
  EXPECT_EQ(AppError::codex("a\"b\n").debug(), "Codex(\"a\\\"b\\n\")");
}

TEST(DebugQuote, EscapesC1ControlsAsCodePointsLikeC0Controls) {
  EXPECT_EQ(lumenarch::debug_quote("a\u0085b"), "\"a\\u{85}b\"");
  EXPECT_EQ(lumenarch::debug_quote("\u009f\u00a0\u0080"), "\"\\u{9f}\u00a0\\u{80}\"") << "U+00A0 is not a control";
  EXPECT_EQ(AppError::codex("a\u0085b").debug(), "Codex(\"a\\u{85}b\")");
}

namespace {
Result<int> half(int v) {
  if (v % 2) return lumenarch::fail(AppError::other("odd"));
  return v / 2;
}
Result<int> quarter(int v) {
  // When half fails, the macro returns its error from quarter at once, so the second step does not
  // run.
  TRY_ASSIGN(int h, half(v));
  TRY_ASSIGN(int q, half(h));
  return q;
}
}  // namespace

TEST(AppError, TryPropagates) {
  EXPECT_EQ(*quarter(8), 2);
  // 8 goes to 4 and then 2, whereas 6 goes to 3, which is odd, so the second half fails.
  ASSERT_FALSE(quarter(6));
  EXPECT_EQ(quarter(6).error().display(), "odd");
}
