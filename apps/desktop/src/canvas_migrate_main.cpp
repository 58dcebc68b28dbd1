// The canvas backfill tool's process entry.
#include "core/canvas_migrate/cli.hpp"

int main(int argc, char** argv) {
  lumenarch::core::canvas_migrate::cli_main(argc, argv);
  return 0;
}
