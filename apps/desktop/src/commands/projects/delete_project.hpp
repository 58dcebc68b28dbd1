#pragma once
// Deleting a project: its rows only ("keep"), or with the assets only it
// uses ("delete_exclusive").
#include <optional>
#include <string>

#include "commands/args.hpp"
#include "shell/command.hpp"

namespace lumenarch::commands::projects {

struct DeleteProjectArgs {
  std::string project_id;
  std::string mode;
  std::optional<std::string> confirmation;
  static const ArgsInfo& args();
};

void delete_project(shell::CommandCall call);  // DeleteProjectArgs

}  // namespace lumenarch::commands::projects
