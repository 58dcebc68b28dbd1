#pragma once
// Prompt commands: the prompt editor's prompts, their links to assets and
// the prompt pack of a selection. Each body runs in the library command
// frame (commands/library_frame.hpp).
#include "shell/command.hpp"

namespace lumenarch::commands {

void create_prompt(shell::CommandCall call);
void update_prompt(shell::CommandCall call);
void delete_prompt(shell::CommandCall call);
void link_prompt(shell::CommandCall call);
void unlink_prompt(shell::CommandCall call);
void list_prompts_by_asset(shell::CommandCall call);
void assemble_pack(shell::CommandCall call);

}  // namespace lumenarch::commands
