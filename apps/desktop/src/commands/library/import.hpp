#pragma once
// Imports: files by path, a folder tree, and picture bytes from a data URL.
#include <optional>
#include <string>
#include <vector>

#include "commands/args.hpp"
#include "shell/command.hpp"

namespace lumenarch::commands::library {

struct ImportFilesArgs {
  std::vector<std::string> sources;
  std::optional<std::string> project_id;
  static const ArgsInfo& args();
};

struct ImportFolderArgs {
  std::string path;
  std::optional<std::string> project_id;
  static const ArgsInfo& args();
};

struct ImportImageBytesArgs {
  std::string data_url;
  std::optional<std::string> file_name;
  std::optional<std::string> project_id;
  std::string source;
  static const ArgsInfo& args();
};

void import_files(shell::CommandCall call);        // ImportFilesArgs
void import_folder(shell::CommandCall call);       // ImportFolderArgs
void import_image_bytes(shell::CommandCall call);  // ImportImageBytesArgs

}  // namespace lumenarch::commands::library
