#pragma once
// Library commands that bring pictures in: file, folder and data-URL
// imports, and the export of annotated pictures. Each body runs in the
// library command frame (commands/library_frame.hpp).
#include "shell/command.hpp"

namespace lumenarch::commands {

void import_files(shell::CommandCall call);
void import_folder(shell::CommandCall call);
void import_image_bytes(shell::CommandCall call);

void save_annotation_temp(shell::CommandCall call);
void save_annotated_image(shell::CommandCall call);

}  // namespace lumenarch::commands
