#pragma once
// The source preview of a folder before an extraction.
#include <optional>
#include <string>

#include "commands/args.hpp"
#include "shell/command.hpp"

namespace lumenarch::commands::visual_profiles {

// The project id is read and ignored.
struct PreviewArgs {
  std::optional<std::string> project_id;
  std::string folder_id;
  static const ArgsInfo& args();
};

void visual_profile_preview(shell::CommandCall call);  // PreviewArgs

}  // namespace lumenarch::commands::visual_profiles
