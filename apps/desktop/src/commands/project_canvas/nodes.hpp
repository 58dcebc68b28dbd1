#pragma once
// Single nodes of a canvas: placing one, moving it, taking it off (hidden or
// deleted), bringing it back, and the payload of a note.
#include "shell/command.hpp"

namespace lumenarch::commands::project_canvas {

void project_canvas_node_create(shell::CommandCall call);   // ValueArgs<NewCanvasNode>
void project_canvas_node_update(shell::CommandCall call);   // NodeLayoutArgs
void project_canvas_node_remove(shell::CommandCall call);   // NodeIdArgs
void project_canvas_node_restore(shell::CommandCall call);  // NodeRestoreArgs
void project_canvas_note_update(shell::CommandCall call);   // NoteUpdateArgs

}  // namespace lumenarch::commands::project_canvas
