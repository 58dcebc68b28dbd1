#pragma once
// Rename, reveal and open: the user's own name for an asset (and its stored
// files after it), and the stored files shown in the file manager or opened
// with their default application through the shell's opener.
#include <string>

#include "base/error.hpp"
#include "commands/args.hpp"
#include "shell/command.hpp"

namespace lumenarch::shell {
class Opener;
}

namespace lumenarch::commands::library {

struct RenameAssetArgs {
  std::string id;
  std::string new_name;
  static const ArgsInfo& args();
};

void rename_asset(shell::CommandCall call);             // RenameAssetArgs
void reveal_asset_folder(shell::CommandCall call);      // IdArgs
void open_path_with_system(shell::CommandCall call);    // PathArgs
void reveal_path_in_explorer(shell::CommandCall call);  // PathArgs

// The path when it names an existing regular file (links followed), else
// "文件不存在: {path}".
Result<std::string> require_existing_file(const std::string& path);

// Opens the file, or shows it in the file manager when `reveal` is set; a
// program that cannot be started fails with "打开文件失败: {}" or
// "定位文件失败: {}" and the system's text.
Status open_with_system(shell::Opener& opener, const std::string& path, bool reveal);

}  // namespace lumenarch::commands::library
