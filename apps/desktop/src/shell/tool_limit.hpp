#pragma once

#include <chrono>

namespace lumenarch::shell {

// The limit on one run of an outside tool whose product limit is `d`. Test
// runs keep `d` too, so a fake tool never races a shortened limit on a busy
// machine; a test of a limit itself shortens every tool limit by the divisor
// in LUMENARCH_TEST_TOOL_LIMIT_DIVISOR (read only with LUMENARCH_TEST=1),
// which keeps their order. At least 1 ms.
inline constexpr const char* kToolLimitDivisorEnv = "LUMENARCH_TEST_TOOL_LIMIT_DIVISOR";
std::chrono::milliseconds tool_limit(std::chrono::milliseconds d);

}  // namespace lumenarch::shell
