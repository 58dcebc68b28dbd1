#pragma once
// Tags: the manual tag editor (which also records classification examples),
// an asset's tags and the tag list with counts.
#include <optional>
#include <string>
#include <vector>

#include "commands/args.hpp"
#include "shell/command.hpp"

namespace lumenarch::commands::library {

struct SetAssetTagsArgs {
  std::string asset_id;
  std::vector<std::string> names;
  std::string source;
  static const ArgsInfo& args();
};

struct ListTagsArgs {
  std::optional<std::string> source;
  std::optional<std::string> project_id;
  static const ArgsInfo& args();
};

void set_asset_tags(shell::CommandCall call);   // SetAssetTagsArgs
void list_asset_tags(shell::CommandCall call);  // AssetIdArgs
void list_tags(shell::CommandCall call);        // ListTagsArgs
// Starts classification of the images no run has described yet.
void reclassify_all(shell::CommandCall call);

}  // namespace lumenarch::commands::library
