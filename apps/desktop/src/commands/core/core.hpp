#pragma once
// The core's own commands: an echo through the whole command path, a
// one-line summary of the library database, and restart.
#include "shell/command.hpp"

namespace lumenarch::commands {

void ping(shell::CommandCall call);
void db_health(shell::CommandCall call);
void restart_app(shell::CommandCall call);

}  // namespace lumenarch::commands
