#pragma once
// The generation history of an asset and the generation groups.
#include <optional>
#include <string>
#include <vector>

#include "commands/args.hpp"
#include "shell/command.hpp"

namespace lumenarch::commands::library {

// {"assetId": …, "projectId": … or absent}
struct AssetInProjectArgs {
  std::string asset_id;
  std::optional<std::string> project_id;
  static const ArgsInfo& args();
};

// {"assetIds": […], "projectId": … or absent}
struct AssetsInProjectArgs {
  std::vector<std::string> asset_ids;
  std::optional<std::string> project_id;
  static const ArgsInfo& args();
};

void generation_history(shell::CommandCall call);      // AssetInProjectArgs
void list_generation_group(shell::CommandCall call);   // AssetInProjectArgs
void list_generation_groups(shell::CommandCall call);  // AssetsInProjectArgs

}  // namespace lumenarch::commands::library
