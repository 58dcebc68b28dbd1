/*
 * Declares the preset commands and the arguments of the two that write text. create_preset answers
 * with the new id, which update_preset and delete_preset then take to find the preset.
 */
#pragma once
// Presets: named prompt fragments kept for reuse.
#include <string>

#include "commands/args.hpp"
#include "shell/command.hpp"

namespace lumenarch::commands::library {

struct CreatePresetArgs {
  std::string name;
  std::string body;
  static const ArgsInfo& args();
};

struct UpdatePresetArgs {
  std::string id;
  std::string name;
  std::string body;
  static const ArgsInfo& args();
};

void create_preset(shell::CommandCall call);  // CreatePresetArgs
void list_presets(shell::CommandCall call);
void update_preset(shell::CommandCall call);  // UpdatePresetArgs
void delete_preset(shell::CommandCall call);  // IdArgs

}  // namespace lumenarch::commands::library
