#pragma once
// Annotated pictures from the interface: kept beside the library as a file
// pair (save_annotation_temp), or stored as an asset with its annotation
// document as an analysis (save_annotated_image).
#include <optional>
#include <string>

#include "commands/args.hpp"
#include "shell/command.hpp"

namespace lumenarch::commands::library {

struct SaveAnnotationTempArgs {
  std::string data_url;
  std::string file_name;
  std::optional<std::string> annotation_json;
  static const ArgsInfo& args();
};

struct SaveAnnotatedImageArgs {
  std::string data_url;
  std::string file_name;
  std::optional<std::string> project_id;
  std::string annotation_json;
  static const ArgsInfo& args();
};

void save_annotation_temp(shell::CommandCall call);  // SaveAnnotationTempArgs
void save_annotated_image(shell::CommandCall call);  // SaveAnnotatedImageArgs

}  // namespace lumenarch::commands::library
