/*
 * Shortens a time limit by an environment divisor during test runs and otherwise returns it
 * unchanged.
 */
#include "shell/tool_limit.hpp"
#include "base/build_kind.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace lumenarch::shell {

std::chrono::milliseconds tool_limit(std::chrono::milliseconds d) {
  if (!base::build_kind::test_run()) return d;
  const char* v = std::getenv(kToolLimitDivisorEnv);
  const long long divisor = v ? std::strtoll(v, nullptr, 10) : 0;
  if (divisor <= 1) return d;
  // With divisor 100, 2000 ms becomes 20 ms and 50 ms becomes 1 ms, not 0.
  return std::min(d, std::max(std::chrono::milliseconds(d.count() / divisor), std::chrono::milliseconds(1)));
}

}  // namespace lumenarch::shell
