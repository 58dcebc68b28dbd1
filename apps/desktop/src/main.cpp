// Process entry. The auxiliary modes and the application start arrive with
// their modules; until then the program only reports that it has none.
#include <cstdio>

int main() {
  std::fputs("lumenarch-desktop: application start-up is not available in this build\n", stderr);
  return 1;
}
