#pragma once
// The layer editor's flattened picture filed into the library as a layer
// product.
#include <optional>
#include <string>

#include "commands/args.hpp"
#include "json/value.hpp"
#include "shell/command.hpp"

namespace lumenarch::commands::layers {

struct ExportProductArgs {
  std::string asset_id;
  json::Value document;
  std::string data_url;
  std::optional<std::string> project_id;
  std::optional<bool> workflow;
  static const ArgsInfo& args();
};

void layer_export(shell::CommandCall call);  // ExportProductArgs

}  // namespace lumenarch::commands::layers
