#pragma once
// Starting a classification or installation run.
#include <optional>
#include <string>

#include "commands/args.hpp"
#include "shell/command.hpp"

namespace lumenarch::commands::classification {

struct StartArgs {
  bool install = false;
  std::optional<std::string> tag_id;
  bool pending_only = false;
  static const ArgsInfo& args();
};

void local_classification_start(shell::CommandCall call);  // StartArgs

}  // namespace lumenarch::commands::classification
