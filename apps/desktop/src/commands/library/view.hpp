#pragma once
// The library view: the whole grid of one filter in one call.
#include "commands/args.hpp"
#include "records/canvas_command_inputs.hpp"
#include "shell/command.hpp"

namespace lumenarch::commands::library {

struct LibraryViewArgs {
  records::LibraryViewFilter filter;
  static const ArgsInfo& args();
};

void list_library_view(shell::CommandCall call);  // LibraryViewArgs

}  // namespace lumenarch::commands::library
