#pragma once
// What deleting a project would do, shown before the interface asks.
#include "core/project_deletion/impact.hpp"
#include "json/write.hpp"
#include "shell/command.hpp"

namespace lumenarch::commands::projects {

// The answer: the plan's counts under "physical", then the project's own.
void write_impact(json::Writer& w, const core::project_deletion::DeleteImpact& i);

void project_delete_impact(shell::CommandCall call);  // ProjectIdArgs

}  // namespace lumenarch::commands::projects
