#pragma once
// Whether this is a development build. Release builds turn the CMake option
// LUMENARCH_DEVELOPMENT off; development-only paths (a local front end, the
// agent gates) ask here and nowhere else.

namespace lumenarch::base::build_kind {

// The build's own setting. In a test run (LUMENARCH_TEST=1) the environment
// variable LUMENARCH_DEVELOPMENT=0 closes it as a release build would; no
// value of the variable opens it in a release build.
bool is_development();

}  // namespace lumenarch::base::build_kind
