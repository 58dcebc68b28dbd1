#pragma once
// Library commands on single assets: tags, captions, analyses and
// annotations, image data URLs, rename, reveal and open. Each body runs in
// the library command frame (commands/library_frame.hpp).
#include <filesystem>
#include <string>

#include "base/error.hpp"
#include "shell/command.hpp"

namespace lumenarch::shell {
class Opener;
}

namespace lumenarch::commands {

// Tags.
void set_asset_tags(shell::CommandCall call);
void list_asset_tags(shell::CommandCall call);
void list_tags(shell::CommandCall call);

// Captions, analyses and annotations.
void list_captioned_asset_ids(shell::CommandCall call);
void get_prompted_asset(shell::CommandCall call);
void list_prompted_assets(shell::CommandCall call);
void update_caption_sections(shell::CommandCall call);
void delete_analysis(shell::CommandCall call);
void list_analyses_by_asset(shell::CommandCall call);

// Image data URLs.
void read_image_data_url(shell::CommandCall call);

// Rename, reveal and open.
void rename_asset(shell::CommandCall call);
void reveal_asset_folder(shell::CommandCall call);
void open_path_with_system(shell::CommandCall call);
void reveal_path_in_explorer(shell::CommandCall call);

namespace library {

// The path when it names an existing regular file (links followed), else
// "文件不存在: {path}".
Result<std::string> require_existing_file(const std::string& path);

// Opens the file, or shows it in the file manager when `reveal` is set; a
// program that cannot be started fails with "打开文件失败: {}" or
// "定位文件失败: {}" and the system's text.
Status open_with_system(shell::Opener& opener, const std::string& path, bool reveal);

}  // namespace library

}  // namespace lumenarch::commands
