#pragma once
// The project row and the canvas row while the user works on a canvas: the
// title, the draft and the opening.
#include "shell/command.hpp"

namespace lumenarch::commands::project_canvas {

void project_canvas_rename(shell::CommandCall call);                   // ProjectTitleArgs
void project_canvas_title_from_first_prompt(shell::CommandCall call);  // ProjectTitleArgs
void project_canvas_update_draft(shell::CommandCall call);             // DraftArgs
void project_canvas_touch(shell::CommandCall call);                    // CanvasProjectArgs

}  // namespace lumenarch::commands::project_canvas
