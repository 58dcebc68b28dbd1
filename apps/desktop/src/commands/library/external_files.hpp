#pragma once
// Outside images: indexing, references, relocation and acceptance, copying
// into the library, and the local file browser with its previews. These
// commands take their write passes inside core, where they write.
#include <cstdint>
#include <optional>
#include <string>

#include "commands/args.hpp"
#include "shell/command.hpp"

namespace lumenarch::commands::library {

struct ExternalReferencesArgs {
  std::string project_id;
  std::optional<std::int64_t> offset;
  std::optional<std::int64_t> limit;
  static const ArgsInfo& args();
};

struct ExternalUpdateArgs {
  std::string asset_id;
  std::string path;
  bool accept_changes = false;
  static const ArgsInfo& args();
};

struct ExternalBrowseArgs {
  std::optional<std::string> path;
  std::uint64_t offset = 0;
  static const ArgsInfo& args();
};

void external_files_index(shell::CommandCall call);       // PathArgs
void external_files_references(shell::CommandCall call);  // ExternalReferencesArgs
void external_files_update(shell::CommandCall call);      // ExternalUpdateArgs
void external_files_copy(shell::CommandCall call);        // AssetIdArgs
void external_files_browse(shell::CommandCall call);      // ExternalBrowseArgs
void external_files_preview(shell::CommandCall call);     // PathArgs

}  // namespace lumenarch::commands::library
