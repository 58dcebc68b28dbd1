/*
 * Lists processes by scanning the numeric directories of /proc and parsing each stat line for
 * name, state and parent. The result is a snapshot, and zombies are left out.
 */
#include "support/process_tree.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace lumenarch::testing {

std::vector<pid_t> children_named(pid_t parent, const std::string& name) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string id = e.path().filename().string();
    if (id.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    // A process may end between the listing and this read, so an unreadable entry is skipped.
    if (!std::getline(stat, line)) continue;
    // "pid (name) state ppid ...": the name may hold anything, so the fields
    // are read after its last ')'.
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > line.size()) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    // In "42 (sh) S 7" close is 6, so the state is at 8 and the parent id starts at 10.
    const char state = line[close + 2];
    const auto ppid = static_cast<pid_t>(std::atoi(line.c_str() + close + 4));
    if (ppid == parent && comm == name && state != 'Z') found.push_back(static_cast<pid_t>(std::stoi(id)));
  }
  return found;
}

}  // namespace lumenarch::testing
