#pragma once
// The canvas as a whole: its snapshot, its creation, where a node or an
// asset stands on it, and a prepared layout made into rows.
#include "shell/command.hpp"

namespace lumenarch::commands::project_canvas {

void project_canvas_get(shell::CommandCall call);          // CanvasProjectArgs
void project_canvas_ensure(shell::CommandCall call);       // CanvasProjectArgs
void project_canvas_for_node(shell::CommandCall call);     // NodeLocationArgs
void project_canvas_for_asset(shell::CommandCall call);    // AssetIdArgs
void project_canvas_materialize(shell::CommandCall call);  // MaterializeArgs

}  // namespace lumenarch::commands::project_canvas
