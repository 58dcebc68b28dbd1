#pragma once
// Confirmation of a reviewed draft.
#include "shell/command.hpp"

namespace lumenarch::commands::visual_profiles {

void visual_profile_confirm(shell::CommandCall call);  // ProfileIdArgs (profiles.hpp)

}  // namespace lumenarch::commands::visual_profiles
