/*
 * Turns a command into one shell line, opens it in a terminal emulator and watches the launcher
 * just long enough to tell a failed start from an open window. The system form spawns the program
 * with its error output going to a temporary file, polls for its exit and reads that file back
 * once it has ended in time. RecordingTerminal spawns nothing; its mutex guards the command list
 * and the failure it answers with.
 */
#include "shell/terminal.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "base/utf8.hpp"

extern char** environ;

namespace lumenarch::shell {

namespace utf8 = base::utf8;

std::string shell_quote(std::string_view word) {
  const std::string text = utf8::from_lossy(word);
  std::string out = "'";
  for (char c : text) {
    // Nothing can be escaped inside single quotes, so each quote closes the string, adds an
    // escaped quote and opens it again: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += "'";
  return out;
}

std::string terminal_line(const base::process::Command& cmd) {
  std::vector<std::string> removed;
  std::vector<std::pair<std::string, std::string>> set;
  for (const auto& [name, value] : cmd.env) {
    if (value) set.emplace_back(name, *value);
    else removed.push_back(name);
  }
  // Sorting by name makes the line independent of the order of differing names in cmd.env; entries
  // with the same name keep their relative order.
  std::stable_sort(removed.begin(), removed.end());
  std::stable_sort(set.begin(), set.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string line = "/usr/bin/env";
  // The -u options must precede the assignments, because env stops reading options at its first
  // operand.
  for (const std::string& name : removed) line += " -u " + shell_quote(name);
  for (const auto& [name, value] : set) line += " " + shell_quote(name + "=" + value);
  line += " " + shell_quote(cmd.program);
  for (const std::string& a : cmd.args) line += " " + shell_quote(a);
  return line;
}

namespace {

std::string terminal_program() {
  const char* t = std::getenv("TERMINAL");
  if (t && !utf8::is_blank(t)) return std::string(utf8::trim(t));
  return "x-terminal-emulator";
}

// The child's descriptor 2 shares its file offset with this one, so after its writes the offset is
// at the end and reading must first rewind.
std::string read_all(int fd) {
  std::string out;
  ::lseek(fd, 0, SEEK_SET);
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    else if (n < 0 && errno == EINTR) continue;
    else break;
  }
  return out;
}

}  // namespace

TerminalResult SystemTerminal::run_in_terminal(const base::process::Command& cmd) {
  const std::string program = terminal_program();
  const std::string line = terminal_line(cmd);
  // Error output goes to an unlinked file, so a window that outlives the
  // wait never writes into a closed pipe.
  char err_name[] = "/tmp/lumenarch-terminal-XXXXXX";
  const int err_fd = ::mkostemp(err_name, O_CLOEXEC);
  if (err_fd < 0) return std::unexpected(IoError::from_errno());
  ::unlink(err_name);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  // Comes after the dup2, which still needs err_fd; from here the child keeps only descriptors 0
  // to 2.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::vector<std::string> words{program, "-e", "/bin/sh", "-c", line};
  std::vector<char*> argv;
  // The pointers refer into the strings of `words`, so that vector must be complete before this
  // loop and stay unchanged until the spawn.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    ::close(err_fd);
    // posix_spawnp returns its error code, so errno is not consulted.
    return std::unexpected(IoError::from_errno(rc));
  }

  const auto deadline = std::chrono::steady_clock::now() + kTerminalGrace;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    // The exit status cannot be had, for example because the child was reaped elsewhere; this
    // counts as success.
    if (r < 0 && errno != EINTR) {
      ::close(err_fd);
      return {};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // Still running: the window is open. Someone must reap it.
      ::close(err_fd);
      std::thread([pid] {
        int s = 0;
        while (::waitpid(pid, &s, 0) < 0 && errno == EINTR) {
        }
      }).detach();
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Death by a signal counts as a failure, like a nonzero exit code.
  const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  const std::string err = read_all(err_fd);
  ::close(err_fd);
  if (ok) return {};
  return std::unexpected(IoError::custom(std::string(utf8::trim(utf8::from_lossy(err)))));
}

TerminalResult RecordingTerminal::run_in_terminal(const base::process::Command& cmd) {
  std::lock_guard lock(mutex_);
  // Recorded before the failure is looked at, so refused commands show up in commands() too.
  commands_.push_back(cmd);
  if (failure_) return std::unexpected(*failure_);
  return {};
}

void RecordingTerminal::set_failure(std::optional<IoError> failure) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(failure);
}

std::vector<base::process::Command> RecordingTerminal::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

}  // namespace lumenarch::shell
