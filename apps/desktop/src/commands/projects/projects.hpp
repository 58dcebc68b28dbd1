#pragma once
// Projects: creation from a folder or blank, refresh from the folder, the
// list, membership, and the active project.
#include <cstdint>
#include <string>
#include <vector>

#include "commands/args.hpp"
#include "json/write.hpp"
#include "shell/command.hpp"

namespace lumenarch::commands::projects {

// A refresh's answer: the memberships it added.
struct ProjectRefresh {
  std::int64_t added_count = 0;
  void to_json(json::Writer& w) const;
};

struct CreateProjectArgs {
  std::string workspace_path;
  static const ArgsInfo& args();
};

struct ProjectIdArgs {
  std::string project_id;
  static const ArgsInfo& args();
};

struct ProjectAssetsArgs {
  std::string project_id;
  std::vector<std::string> asset_ids;
  static const ArgsInfo& args();
};

void create_project(shell::CommandCall call);              // CreateProjectArgs
void create_blank_project(shell::CommandCall call);        // NameArgs
void refresh_project(shell::CommandCall call);             // ProjectIdArgs
void list_projects(shell::CommandCall call);
void add_assets_to_project(shell::CommandCall call);       // ProjectAssetsArgs
void remove_assets_from_project(shell::CommandCall call);  // ProjectAssetsArgs
void set_active_project(shell::CommandCall call);          // ProjectScopeArgs

}  // namespace lumenarch::commands::projects
