/*
 * Declares the argument record and the two entry points that read the settings and replace them,
 * the new settings arriving as one whole value.
 */
#pragma once
// The settings page's two commands.
#include "commands/args.hpp"
#include "core/settings/settings.hpp"
#include "shell/command.hpp"

namespace lumenarch::commands::settings {

struct UpdateSettingsArgs {
  core::settings::AppSettings settings;
  static const ArgsInfo& args();
};

void get_settings(shell::CommandCall call);
void update_settings(shell::CommandCall call);  // UpdateSettingsArgs

}  // namespace lumenarch::commands::settings
