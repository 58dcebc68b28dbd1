#pragma once
// The layer editor's saved workspace of an asset: save, load, and which
// assets have one.
#include <string>

#include "commands/args.hpp"
#include "json/value.hpp"
#include "shell/command.hpp"

namespace lumenarch::commands::layers {

struct SaveWorkspaceArgs {
  std::string asset_id;
  json::Value workspace;
  static const ArgsInfo& args();
};

void layer_workspace_save(shell::CommandCall call);       // SaveWorkspaceArgs
void layer_workspace_load(shell::CommandCall call);       // AssetIdArgs
void layer_workspace_asset_ids(shell::CommandCall call);  // no arguments

}  // namespace lumenarch::commands::layers
