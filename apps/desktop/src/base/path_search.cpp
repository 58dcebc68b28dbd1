/*
 * Looks for a name in a list of folders, in order, and stops at the first hit; a search path is
 * first split into such a list.
 */
#include "base/path_search.hpp"

#include <algorithm>
#include <string>

#include "base/fs.hpp"

namespace lumenarch::base::path_search {

std::vector<stdfs::path> split(std::string_view path_value, EmptyEntry empty) {
  std::vector<stdfs::path> dirs;
  std::size_t pos = 0;
  // The end of the text closes an entry too: "/bin:" gives "/bin", then an empty entry at position
  // 5.
  while (pos <= path_value.size()) {
    const std::size_t end = std::min(path_value.find(':', pos), path_value.size());
    if (end > pos) dirs.emplace_back(std::string(path_value.substr(pos, end - pos)));
    else if (empty == EmptyEntry::WorkingFolder) dirs.emplace_back(".");
    pos = end + 1;
  }
  return dirs;
}

std::optional<stdfs::path> find_in_dirs(std::span<const stdfs::path> dirs, std::string_view name, Match match) {
  for (const auto& dir : dirs) {
    // If the name is an absolute path, the "/" operator drops the folder and the name alone is
    // tested.
    stdfs::path candidate = dir / std::string(name);
    const bool found = match == Match::Executable ? fs::is_executable_file(candidate) : fs::is_regular_file(candidate);
    if (found) return candidate;
  }
  return std::nullopt;
}

std::optional<stdfs::path> find_in_path(std::string_view path_value, std::string_view name, EmptyEntry empty,
                                        Match match) {
  return find_in_dirs(split(path_value, empty), name, match);
}

}  // namespace lumenarch::base::path_search
