#pragma once
// Edges between canvas nodes, as the interface draws them: created by id
// (a repeated creation answers the stored edge) and deleted by id.
#include "shell/command.hpp"

namespace lumenarch::commands::project_canvas {

void project_canvas_edge_create(shell::CommandCall call);  // ValueArgs<NewCanvasEdge>
void project_canvas_edge_delete(shell::CommandCall call);  // EdgeIdArgs

}  // namespace lumenarch::commands::project_canvas
