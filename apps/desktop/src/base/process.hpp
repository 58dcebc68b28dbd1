#pragma once
// Child processes without a shell. The argument vector goes to the program
// unchanged; the child runs in its own process group so a time-out or kill
// reaches everything it started; every pipe is drained concurrently (poll),
// so a child that writes a lot to either stream never blocks.
//
// Program lookup: a program containing "/" is used as given (a relative one
// against this process's working folder, also when the child gets another
// one). A bare name is searched in PATH the way execvp does (first executable
// regular file; an empty entry is the working folder; "/bin:/usr/bin" without
// PATH), using the child's PATH when the command changes or clears the
// environment and this process's PATH otherwise. A missing program fails the
// spawn with ENOENT. The child starts with default signal dispositions and an
// empty signal mask; no descriptor but 0-2 and those the command passes
// is passed on.
//
// Every child is recorded by its process group until it is reaped, so that
// shutdown and restart can end all of them (kill_all_groups).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/fs.hpp"

namespace lumenarch::base::process {

// File: the output goes to the descriptor in stdout_fd / stderr_fd, which
// the caller keeps open until the spawn has returned.
enum class Stdio { Null, Pipe, Inherit, File };

struct Command {
  std::string program;
  std::vector<std::string> args;   // after argv[0], which is `program`
  std::optional<std::filesystem::path> cwd;
  bool clear_env = false;          // start from an empty environment
  // Applied in order on top of the inherited (or cleared) environment:
  // a value sets the key, none removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  Stdio stdin_mode = Stdio::Null;  // Pipe when stdin_data is given
  std::optional<std::string> stdin_data;  // written, then the pipe is closed
  Stdio stdout_mode = Stdio::Pipe;
  Stdio stderr_mode = Stdio::Pipe;
  // Descriptors of this process given to the child under another number
  // (parent, child); a child number above 2 that no parent descriptor uses.
  std::vector<std::pair<int, int>> passed_fds;
  int stdout_fd = -1;  // with Stdio::File
  int stderr_fd = -1;  // with Stdio::File

  Command() = default;
  explicit Command(std::string prog, std::vector<std::string> argv = {})
      : program(std::move(prog)), args(std::move(argv)) {}
  Command& arg(std::string a) { args.push_back(std::move(a)); return *this; }
  Command& set_env(std::string key, std::string value) {
    env.emplace_back(std::move(key), std::move(value));
    return *this;
  }
  Command& remove_env(std::string key) {
    env.emplace_back(std::move(key), std::nullopt);
    return *this;
  }
  Command& env_clear() { clear_env = true; env.clear(); return *this; }
  Command& in_dir(std::filesystem::path dir) { cwd = std::move(dir); return *this; }
  Command& pass_fd(int parent, int child) { passed_fds.emplace_back(parent, child); return *this; }
  Command& input(std::string bytes) { stdin_data = std::move(bytes); stdin_mode = Stdio::Pipe; return *this; }
};

struct ExitStatus {
  std::optional<int> code;    // exit status when the child exited
  std::optional<int> signal;  // the signal that ended it
  bool success() const { return code && *code == 0; }
  std::string describe() const;  // "exit status: 1" / "signal: 9 (SIGKILL)"
};

struct Output {
  ExitStatus status;
  bool timed_out = false;  // the process group was killed at the time-out
  std::string stdout_data;
  std::string stderr_data;
};

// Runs to the end: waits until the child has exited and its output pipes are
// closed (a grandchild that keeps them open is waited for too). With a
// time-out, the whole process group gets SIGKILL when it passes, the outputs
// read so far are kept and `timed_out` is set. Fails only when the child
// cannot be started or a pipe fails.
Result<Output> run(const Command& cmd, std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// The path `program` resolves to (see the lookup rule above), or none.
std::optional<std::string> resolve_program(const std::string& program,
                                           const std::optional<std::string>& path_value);

// SIGKILL to the process group of every child started here and not reaped
// yet. Any thread; a group being reaped meanwhile is not signalled after its
// leader is gone.
void kill_all_groups();
// kill_all_groups for the end of the program: every later spawn fails.
void end_spawning();
// The process groups recorded now, for checks.
std::vector<pid_t> live_groups();

// ::write for a pipe whose reader may have gone: that answers EPIPE and
// raises no SIGPIPE in this process.
ssize_t write_to_pipe(int fd, const char* data, std::size_t len);

// A running child for callers that poll. Output written to piped streams is
// collected into buffers whenever the handle is used (try_wait, wait_for,
// wait), and stdin bytes are fed the same way. Destroying a handle whose child
// is still running kills its process group and reaps it, so no zombie stays.
class Child {
 public:
  static Result<Child> spawn(const Command& cmd);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  pid_t pid() const;
  // Moves pipe data, then returns the status if the child has exited (reaped).
  Result<std::optional<ExitStatus>> try_wait();
  // Like try_wait, but waits up to `limit` for the exit.
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit);
  // Waits for the exit and for the end of the output pipes.
  Result<ExitStatus> wait();
  // SIGKILL to the child's process group (a no-op once reaped and empty).
  Status kill();
  Status signal_group(int sig);

  // Collected output so far; taking clears the buffer.
  std::string take_stdout();
  std::string take_stderr();
  // True while a piped output stream is still open.
  bool outputs_open() const;

  // For callers that wait on the descriptors in an event loop of their own:
  // the parent ends of the pipes (invalid where not piped) and the input not
  // written yet. The handle no longer touches them; wait() then waits for
  // the exit alone.
  struct Pipes {
    fs::UniqueFd in, out, err;
    std::string input;
  };
  Pipes take_pipes();
  // Becomes readable when the child exits (a process descriptor); -1 when
  // the system gives none.
  int exit_fd() const;
  // Has the child ended? Leaves it unreaped, so its process group stays
  // addressable until wait() reaps it.
  bool exited();

 private:
  friend Result<Output> run(const Command&, std::optional<std::chrono::milliseconds>);
  struct State;
  explicit Child(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace lumenarch::base::process
