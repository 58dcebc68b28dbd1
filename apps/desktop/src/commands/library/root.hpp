#pragma once
// The library root in use and its relocation to another folder.
#include "shell/command.hpp"

namespace lumenarch::commands {

void library_root(shell::CommandCall call);
void migrate_library_root(shell::CommandCall call);

}  // namespace lumenarch::commands
