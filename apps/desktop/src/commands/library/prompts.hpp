#pragma once
// Prompt commands: the prompt editor's prompts, their links to assets and
// the prompt pack of a selection.
#include <optional>
#include <string>

#include "commands/args.hpp"
#include "shell/command.hpp"

namespace lumenarch::commands::library {

struct CreatePromptArgs {
  std::optional<std::string> title;
  std::string body;
  std::optional<std::string> kind;
  static const ArgsInfo& args();
};

struct UpdatePromptArgs {
  std::string id;
  std::optional<std::string> title;
  std::string body;
  static const ArgsInfo& args();
};

struct LinkPromptArgs {
  std::string asset_id;
  std::string prompt_id;
  std::string role;
  static const ArgsInfo& args();
};

struct UnlinkPromptArgs {
  std::string asset_id;
  std::string prompt_id;
  static const ArgsInfo& args();
};

void create_prompt(shell::CommandCall call);          // CreatePromptArgs
void update_prompt(shell::CommandCall call);          // UpdatePromptArgs
void delete_prompt(shell::CommandCall call);          // IdArgs
void link_prompt(shell::CommandCall call);            // LinkPromptArgs
void unlink_prompt(shell::CommandCall call);          // UnlinkPromptArgs
void list_prompts_by_asset(shell::CommandCall call);  // AssetIdArgs
void list_prompts(shell::CommandCall call);
void assemble_pack(shell::CommandCall call);          // AssetIdsArgs

}  // namespace lumenarch::commands::library
