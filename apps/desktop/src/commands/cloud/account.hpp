#pragma once
// The account commands: the signed-in state as the interface shows it, a
// refresh from the stored refresh token, and signing out here.
#include "shell/command.hpp"

// Not commands::cloud: that name would hide lumenarch::cloud in every command file.
namespace lumenarch::commands::cloud_commands {

void cloud_auth_snapshot(shell::CommandCall call);
void cloud_restore_session(shell::CommandCall call);
void cloud_logout(shell::CommandCall call);

}  // namespace lumenarch::commands::cloud_commands
