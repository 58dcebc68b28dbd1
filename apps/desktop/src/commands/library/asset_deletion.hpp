#pragma once
// Removing assets, and whether an image on a project canvas shows in the
// library grid.
#include <optional>
#include <string>

#include "commands/args.hpp"
#include "shell/command.hpp"

namespace lumenarch::commands::library {

struct DeleteAssetWithModeArgs {
  std::string id;
  std::string mode;
  std::optional<std::string> project_id;
  static const ArgsInfo& args();
};

struct CanvasVisibilityArgs {
  std::string project_id;
  std::string asset_id;
  bool visible = false;
  static const ArgsInfo& args();
};

void delete_asset(shell::CommandCall call);                         // IdArgs
void delete_asset_with_mode(shell::CommandCall call);               // DeleteAssetWithModeArgs
void set_canvas_asset_library_visibility(shell::CommandCall call);  // CanvasVisibilityArgs

}  // namespace lumenarch::commands::library
