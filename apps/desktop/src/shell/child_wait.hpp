#pragma once
// Child processes awaited by coroutines on the runtime. The exit (a process
// descriptor) and the pipes are waited on by the runtime's event loop; no
// thread sleeps for them. Every run has a limit: when it passes, the whole
// process group gets SIGKILL. Cancelling the awaiting task kills the group
// as well, reaps the child and completes the wait with an error.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/process.hpp"
#include "shell/runtime.hpp"

namespace lumenarch::shell {

// What a cancelled child wait completes with.
AppError child_run_cancelled();

// What a run keeps of a child that may print without bound: the first
// `stdout_keep` bytes of standard output (the rest is read and dropped) and
// the last `stderr_tail` bytes of standard error.
struct OutputCap {
  std::size_t stdout_keep = SIZE_MAX;
  std::size_t stderr_tail = SIZE_MAX;
};

// A started child whose standard output is read line by line (tools that
// print JSON lines as they go). Its input is fed and its standard error
// collected in the background.
class ChildStream {
 public:
  // Starts `cmd`. `limit` bounds the whole run: when it passes, the process
  // group is killed, timed_out() turns true and the output ends.
  static Result<ChildStream> start(Runtime& rt, base::process::Command cmd, std::chrono::milliseconds limit);
  // The same with the collected output bounded (for wait(), not next_line()).
  static Result<ChildStream> start(Runtime& rt, base::process::Command cmd, std::chrono::milliseconds limit,
                                   OutputCap cap);

  ChildStream(ChildStream&&) noexcept;
  ChildStream& operator=(ChildStream&&) noexcept;
  // Kills the process group of a child still running; it is reaped on the
  // runtime.
  ~ChildStream();

  pid_t pid() const;

  // The next line of standard output without its line feed, decoded as
  // UTF-8 with replacement; the last one may lack the line feed. None at the end of the output. Cancelled, it kills the
  // process group, reaps the child and throws operation_aborted; a line
  // longer than 64 MiB kills the group and throws message_size. One call at
  // a time.
  boost::asio::awaitable<std::optional<std::string>> next_line();

  // Waits, within `limit` as well as the run's limit, for the exit and the
  // end of both outputs (output left unread stays for next_line and
  // take_stdout), then reaps the child. At a time-out the group is killed
  // first. Cancelled: the group is killed, the child reaped, and the answer
  // is child_run_cancelled().
  boost::asio::awaitable<Result<base::process::ExitStatus>> wait(std::chrono::milliseconds limit);

  // The exit, without waiting: none while the child runs (or its exit has
  // not been seen yet), else what wait() answers. Never blocks.
  std::optional<Result<base::process::ExitStatus>> exit_status() const;
  // SIGKILL to the process group now; wait() then collects the exit.
  void kill();

  // The group was killed at a limit.
  bool timed_out() const;
  // Standard error was still open when the run gave up on it (the grace
  // after a kill passed, or the run was cancelled): a process outside the
  // group held it, so what was read of it may be partial.
  bool stderr_cut_off() const;
  // Standard output not taken as lines yet, and standard error so far;
  // taking clears them.
  std::string take_stdout();
  std::string take_stderr();
  // Standard output went past the cap's stdout_keep.
  bool stdout_cut() const;
  // The errno that stopped writing the input (EPIPE: the child closed it); 0
  // when it was written whole or is still being written.
  int input_errno() const;

  struct Core;

 private:
  explicit ChildStream(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

// Runs `cmd` to its end within `limit`, feeding its input and collecting
// both outputs. At the limit the process group is killed and `timed_out`
// set; the output read so far is kept. Cancellation kills the group, reaps
// the child and answers child_run_cancelled().
boost::asio::awaitable<Result<base::process::Output>> run_child(Runtime& rt, base::process::Command cmd,
                                                                std::chrono::milliseconds limit);

struct CappedOutput {
  base::process::Output output;
  bool stdout_cut = false;  // standard output went past stdout_keep
  int input_errno = 0;      // the input could not be written whole (EPIPE: the child closed it)
};

// run_child with the output bounded by `cap`.
boost::asio::awaitable<Result<CappedOutput>> run_child(Runtime& rt, base::process::Command cmd,
                                                       std::chrono::milliseconds limit, OutputCap cap);

}  // namespace lumenarch::shell
