#pragma once
// Whether this is a development build. Release builds turn the CMake option
// LUMENARCH_DEVELOPMENT off; development-only paths (a local front end, the
// agent gates) ask here and nowhere else.

namespace lumenarch::base::build_kind {

// The build's own setting. In a test run (LUMENARCH_TEST=1) the environment
// variable LUMENARCH_DEVELOPMENT=0 closes it as a release build would; no
// value of the variable opens it in a release build.
bool is_development();

// A test run: LUMENARCH_TEST=1 in a development build. Every switch of the
// environment that changes a trusted address, key, CA, bound or test-only
// call asks here, so a release build ignores them all.
bool test_run();

}  // namespace lumenarch::base::build_kind
