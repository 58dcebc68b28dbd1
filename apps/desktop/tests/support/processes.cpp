/*
 * Probes processes with signal 0, which delivers nothing, and reads /proc where a zombie must be
 * told from a live process.
 */
#include "support/processes.hpp"

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <string>

namespace lumenarch::testing {

// A failure with EPERM means the process exists, so only ESRCH counts.
bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

bool gone_or_zombie(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

pid_t pid_in(const std::filesystem::path& file) {
  pid_t pid = 0;
  eventually([&] {
    std::ifstream in(file);
    // An empty file fails the extraction and is polled again.
    return static_cast<bool>(in >> pid) && pid > 0;
  }, std::chrono::seconds(10));
  return pid;
}

}  // namespace lumenarch::testing
