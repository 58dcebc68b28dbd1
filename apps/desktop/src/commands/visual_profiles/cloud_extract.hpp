#pragma once
// The cloud extractions: a folder's images, or a list of assets with
// written requirements, distilled by the cloud model into a new draft.
#include <optional>
#include <string>
#include <vector>

#include "commands/args.hpp"
#include "shell/command.hpp"

namespace lumenarch::commands::visual_profiles {

// The project id is read and ignored. The expected ids are those the
// source preview showed.
struct CloudExtractArgs {
  std::optional<std::string> project_id;
  std::string folder_id;
  std::optional<std::vector<std::string>> expected_asset_ids;
  static const ArgsInfo& args();
};

struct ExtractInputsArgs {
  std::string scope_key;
  std::string name;
  std::vector<std::string> asset_ids;
  std::string requirements;
  static const ArgsInfo& args();
};

void visual_profile_cloud_extract(shell::CommandCall call);   // CloudExtractArgs
void visual_profile_extract_inputs(shell::CommandCall call);  // ExtractInputsArgs

}  // namespace lumenarch::commands::visual_profiles
