#pragma once
// What deleting a project would do, shown before the interface asks.
#include "shell/command.hpp"

namespace lumenarch::commands::projects {

void project_delete_impact(shell::CommandCall call);  // ProjectIdArgs

}  // namespace lumenarch::commands::projects
