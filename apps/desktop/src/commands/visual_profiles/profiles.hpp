#pragma once
// The plain visual-profile commands: list, get, edit a draft's rules and
// archive. Profiles belong to the library; a project id is ignored.
#include <optional>
#include <string>
#include <vector>

#include "commands/args.hpp"
#include "records/preferences.hpp"
#include "shell/command.hpp"

namespace lumenarch::commands::visual_profiles {

struct ListProfilesArgs {
  std::optional<std::string> project_id;
  std::optional<std::string> folder_id;
  static const ArgsInfo& args();
};

struct GetProfileArgs {
  std::optional<std::string> project_id;
  std::string profile_id;
  static const ArgsInfo& args();
};

struct UpdateDraftArgs {
  std::string profile_id;
  std::vector<records::RuleEdit> rules;
  static const ArgsInfo& args();
};

struct ProfileIdArgs {
  std::string profile_id;
  static const ArgsInfo& args();
};

void visual_profile_list(shell::CommandCall call);          // ListProfilesArgs
void visual_profile_get(shell::CommandCall call);           // GetProfileArgs
void visual_profile_update_draft(shell::CommandCall call);  // UpdateDraftArgs
void visual_profile_delete(shell::CommandCall call);        // ProfileIdArgs

}  // namespace lumenarch::commands::visual_profiles
