#pragma once
// Named groups of canvas nodes: creation with the first members, the name,
// role and rectangle, the member list replaced as a whole, and deletion.
#include "shell/command.hpp"

namespace lumenarch::commands::project_canvas {

void project_canvas_group_create(shell::CommandCall call);     // GroupCreateArgs
void project_canvas_group_update(shell::CommandCall call);     // ValueArgs<CanvasGroup>
void project_canvas_group_set_items(shell::CommandCall call);  // GroupItemsArgs
void project_canvas_group_delete(shell::CommandCall call);     // GroupIdArgs

}  // namespace lumenarch::commands::project_canvas
