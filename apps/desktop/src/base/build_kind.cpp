/*
 * Answers from the compile-time setting first and the environment second, so with the setting off
 * both functions return false whatever the variables hold.
 */
#include "base/build_kind.hpp"

#include <cstdlib>
#include <cstring>

#ifndef LUMENARCH_DEVELOPMENT
// A build that defines nothing counts as development.
#define LUMENARCH_DEVELOPMENT 1
#endif

namespace lumenarch::base::build_kind {

bool test_run() {
  if (!LUMENARCH_DEVELOPMENT) return false;
  const char* t = std::getenv("LUMENARCH_TEST");
  return t && std::strcmp(t, "1") == 0;
}

bool is_development() {
  if (!LUMENARCH_DEVELOPMENT) return false;
  if (test_run()) {
    const char* v = std::getenv("LUMENARCH_DEVELOPMENT");
    if (v && std::strcmp(v, "0") == 0) return false;
  }
  return true;
}

}  // namespace lumenarch::base::build_kind
