#pragma once
// The Codex tool's setup from the settings screen: health, the browser
// sign-in into the private profile, sign-out, the installer, and the cancel
// of whichever sign-in or installation runs.
#include "shell/command.hpp"

namespace lumenarch::commands::generation {

void codex_health(shell::CommandCall call);
void codex_login(shell::CommandCall call);
void codex_logout(shell::CommandCall call);
void cancel_codex_setup(shell::CommandCall call);
void codex_install(shell::CommandCall call);

}  // namespace lumenarch::commands::generation
