#pragma once
// Checks of Result and Status values that report the error's display text.
//
//   auto v = ok(read_thing());              // the value; the test fails otherwise
//   EXPECT_EQ(error_text(r), "素材不存在");  // the error text, or "<ok>"
//   EXPECT_THAT(r, IsOk());
//   EXPECT_THAT(r, FailsWith("db: FOREIGN KEY constraint failed"));
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "base/error.hpp"

namespace lumenarch::testing {

// The value of a result that must succeed; the test fails with the error's
// display text otherwise.
template <class T>
T ok(Result<T> r) {
  EXPECT_TRUE(r) << (r ? "" : r.error().display());
  return r ? std::move(*r) : T{};
}
inline void ok(Status s) { EXPECT_TRUE(s) << (s ? "" : s.error().display()); }

// The display text of a failed Status/Result; "<ok>" when it succeeded, so a
// comparison with an expected error fails readably.
template <class R>
std::string error_text(const R& r) {
  return r ? std::string("<ok>") : r.error().display();
}

MATCHER(IsOk, negation ? "fails" : "succeeds") {
  if (arg) return true;
  *result_listener << "failed with \"" << arg.error().display() << "\"";
  return false;
}

MATCHER_P(FailsWith, text, "fails with \"" + std::string(text) + "\"") {
  if (arg) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "failed with \"" << arg.error().display() << "\"";
  return arg.error().display() == text;
}

}  // namespace lumenarch::testing
