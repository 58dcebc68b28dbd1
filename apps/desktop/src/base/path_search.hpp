#pragma once
// Finding a program by name in a ":"-separated search path (PATH) or a list
// of folders. Callers differ in what an empty entry means and in whether the
// execute bit counts, so both are theirs to say.

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace lumenarch::base::path_search {

namespace stdfs = std::filesystem;

enum class EmptyEntry {
  WorkingFolder,  // "." as execvp reads it
  Skip,           // a program planted in the working folder is never found
};

enum class Match {
  RegularFile,  // a regular file or a link to one
  Executable,   // the same, and executable by this process
};

// The folders of a search path in order; "" has one empty entry.
std::vector<stdfs::path> split(std::string_view path_value, EmptyEntry empty);

// The first `dir / name` that matches.
std::optional<stdfs::path> find_in_dirs(std::span<const stdfs::path> dirs, std::string_view name, Match match);
std::optional<stdfs::path> find_in_path(std::string_view path_value, std::string_view name, EmptyEntry empty,
                                        Match match);

}  // namespace lumenarch::base::path_search
