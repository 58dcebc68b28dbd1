#pragma once
// The command line of canvas_migrate: one command per process, its outcome
// turned into output and an exit status (0 done, 1 failed, 2 usage).

namespace lumenarch::core::canvas_migrate {

inline constexpr const char* kUsage =
    "usage:\n"
    "  canvas_migrate preview <library.db>\n"
    "  canvas_migrate backup-copy <source.db> <destination.db>\n"
    "  canvas_migrate run-copy <library.db>\n";

// Writes the usage to standard error and ends the process with status 2.
[[noreturn]] void print_usage();

// Runs the command of the arguments. Returns after a success (status 0);
// ends the process itself on a failure or a usage error.
void cli_main(int argc, char** argv);

}  // namespace lumenarch::core::canvas_migrate
