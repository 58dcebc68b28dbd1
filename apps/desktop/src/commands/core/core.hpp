#pragma once
// The core's own commands: an echo through the whole command path, a
// one-line summary of the library database, and restart.
#include "shell/command.hpp"

// Not commands::core: that name would hide lumenarch::core in every command file.
namespace lumenarch::commands::app_core {

void ping(shell::CommandCall call);  // NameArgs
void db_health(shell::CommandCall call);
void restart_app(shell::CommandCall call);

}  // namespace lumenarch::commands::app_core
