#pragma once
// The layer editor's cloud jobs: text recognition of a region and layer
// splitting, each a request the editor composes.
#include "commands/args.hpp"
#include "json/value.hpp"
#include "shell/command.hpp"

namespace lumenarch::commands::layers {

struct CloudRequestArgs {
  json::Value request;
  static const ArgsInfo& args();
};

void layer_text_request(shell::CommandCall call);   // CloudRequestArgs
void layer_cloud_request(shell::CommandCall call);  // CloudRequestArgs

}  // namespace lumenarch::commands::layers
