#pragma once
// The stored view of a canvas. The upsert and the flush are one operation
// under two names.
#include "shell/command.hpp"

namespace lumenarch::commands::project_canvas {

void project_canvas_view_upsert(shell::CommandCall call);  // ValueArgs<CanvasViewInput>
void project_canvas_view_flush(shell::CommandCall call);   // ValueArgs<CanvasViewInput>

}  // namespace lumenarch::commands::project_canvas
