#pragma once
// Outside images: indexing, references, relocation and acceptance, copying
// into the library, and the local file browser with its previews.
#include "shell/command.hpp"

namespace lumenarch::commands {

void external_files_index(shell::CommandCall call);
void external_files_references(shell::CommandCall call);
void external_files_update(shell::CommandCall call);
void external_files_copy(shell::CommandCall call);
void external_files_browse(shell::CommandCall call);
void external_files_preview(shell::CommandCall call);

}  // namespace lumenarch::commands
