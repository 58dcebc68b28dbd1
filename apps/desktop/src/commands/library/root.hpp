#pragma once
// The library root in use and its relocation to another folder.
#include <string>

#include "commands/args.hpp"
#include "shell/command.hpp"

namespace lumenarch::commands::library {

struct MigrateLibraryRootArgs {
  std::string new_root;
  static const ArgsInfo& args();
};

void library_root(shell::CommandCall call);
void migrate_library_root(shell::CommandCall call);  // MigrateLibraryRootArgs

}  // namespace lumenarch::commands::library
