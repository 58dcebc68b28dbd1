#include "app/run.hpp"

#include <cstdio>

namespace lumenarch::app {

// The application shell is not part of this build yet.
int run(int, char**) {
  std::fputs("lumenarch-desktop: the application shell is not built\n", stderr);
  return 1;
}

}  // namespace lumenarch::app
