#pragma once
// Creative threads of a canvas: opening one, putting it aside, bringing it
// back.
#include "shell/command.hpp"

namespace lumenarch::commands::project_canvas {

void project_thread_create(shell::CommandCall call);   // ValueArgs<NewCreativeThread>
void project_thread_archive(shell::CommandCall call);  // ThreadIdArgs
void project_thread_restore(shell::CommandCall call);  // ThreadIdArgs

}  // namespace lumenarch::commands::project_canvas
