#pragma once
// The poster of a video asset, made when the asset has none.
#include "shell/command.hpp"

namespace lumenarch::commands {

void video_poster(shell::CommandCall call);

}  // namespace lumenarch::commands
