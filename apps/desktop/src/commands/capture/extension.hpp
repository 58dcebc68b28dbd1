#pragma once
// What the interface shows of the browser extension.
#include "shell/command.hpp"

namespace lumenarch::commands::capture {

// Whether the extension counts as connected.
void extension_status(shell::CommandCall call);
// The folder the user installs the extension from.
void extension_folder_path(shell::CommandCall call);

}  // namespace lumenarch::commands::capture
