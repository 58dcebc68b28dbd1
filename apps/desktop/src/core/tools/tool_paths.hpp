#pragma once
// Where the outside command-line tools are, and the app data folder as they
// see it. Every lookup reads the environment and the file system afresh.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/vocabulary.hpp"

namespace lumenarch::core::tools {

namespace stdfs = std::filesystem;

using lumenarch::kAppIdentifier;

// How to start the Codex tool: `program` is a path or the bare name "codex";
// `args` are leading arguments (none); `enabled` is always set.
struct CodexCommand {
  std::string program;
  std::vector<std::string> args;
  bool enabled = true;
};

// $HOME/Library/Application Support/app.lumenarch.desktop; none without HOME.
std::optional<stdfs::path> app_data_dir();

// LUMENARCH_CODEX_BINARY (when not blank), the installed copy under
// codex-cli/vendor/*/bin/codex, PATH, then the usual tool folders.
std::optional<stdfs::path> find_codex_binary();
CodexCommand codex_command();

// LUMENARCH_DREAMINA_BINARY (when not blank), ~/.local/bin/dreamina, PATH.
std::optional<stdfs::path> find_dreamina_binary();

// The first folder of a ":"-separated search path holding a regular file
// `name` (links followed; the execute bit is not tested).
std::optional<stdfs::path> find_in_path(std::string_view path_value, std::string_view name);
std::optional<stdfs::path> find_in_dirs(const std::vector<stdfs::path>& dirs, std::string_view name);

}  // namespace lumenarch::core::tools

