#pragma once
// The settings page's two commands.
#include "shell/command.hpp"

namespace lumenarch::commands {

void get_settings(shell::CommandCall call);
void update_settings(shell::CommandCall call);

}  // namespace lumenarch::commands
