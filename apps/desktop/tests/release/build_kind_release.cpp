// The build kind of a release build (LUMENARCH_DEVELOPMENT=OFF). Linked
// into a second copy of the program, the rest of which is the same code, so
// a test can run what `make package` builds.
#define LUMENARCH_DEVELOPMENT 0
#include "base/build_kind.cpp"
