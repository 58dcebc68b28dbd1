#pragma once
// The canvas as a whole: its snapshot, its creation, where a node or an
// asset stands on it, and a prepared layout made into rows.
#include "json/write.hpp"
#include "records/row_readers.hpp"
#include "shell/command.hpp"

namespace lumenarch::commands::project_canvas {

// {"projectId", "nodeId", "threadId"}
void write_node_location(json::Writer& w, const records::CanvasNodeRef& ref);

void project_canvas_get(shell::CommandCall call);          // CanvasProjectArgs
void project_canvas_ensure(shell::CommandCall call);       // CanvasProjectArgs
void project_canvas_for_node(shell::CommandCall call);     // NodeLocationArgs
void project_canvas_for_asset(shell::CommandCall call);    // AssetIdArgs
void project_canvas_materialize(shell::CommandCall call);  // MaterializeArgs

}  // namespace lumenarch::commands::project_canvas
