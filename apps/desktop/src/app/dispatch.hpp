#pragma once
// The command dispatcher: the one handler of every interface command call.
#include "shell/command.hpp"

namespace lumenarch::app {

// Looks the call's name up in the command table (exact match); names
// "shell.<facility>.<operation>" go to the capability check and the shell
// operations instead. Unknown or not built: returns false and leaves `call`
// untouched, for the shell to answer "Command {} not found". Inline commands
// run now, on this (main) thread; task commands are spawned on the runtime.
// Returns true for both.
bool invoke_handler(shell::CommandCall&& call);

}  // namespace lumenarch::app
