#pragma once
// The local extraction of a folder's draft profile.
#include <optional>
#include <string>

#include "commands/args.hpp"
#include "shell/command.hpp"

namespace lumenarch::commands::visual_profiles {

// Profiles belong to the library; the project id is read and ignored.
struct ExtractArgs {
  std::optional<std::string> project_id;
  std::string folder_id;
  static const ArgsInfo& args();
};

void visual_profile_extract(shell::CommandCall call);  // ExtractArgs

}  // namespace lumenarch::commands::visual_profiles
