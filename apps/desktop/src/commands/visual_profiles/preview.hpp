#pragma once
// The source previews before an extraction: of a folder, of an asset list.
#include <optional>
#include <string>
#include <vector>

#include "commands/args.hpp"
#include "shell/command.hpp"

namespace lumenarch::commands::visual_profiles {

// The project id is read and ignored.
struct PreviewArgs {
  std::optional<std::string> project_id;
  std::string folder_id;
  static const ArgsInfo& args();
};

struct InputPreviewArgs {
  std::vector<std::string> asset_ids;
  std::optional<std::string> requirements;
  static const ArgsInfo& args();
};

void visual_profile_preview(shell::CommandCall call);        // PreviewArgs
// The listed assets still without a usable brand observation; written
// requirements are first checked against the cloud.
void visual_profile_input_preview(shell::CommandCall call);  // InputPreviewArgs

}  // namespace lumenarch::commands::visual_profiles
