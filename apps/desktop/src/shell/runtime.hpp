#pragma once
// The asynchronous runtime: a few worker threads that run command tasks and
// background tasks, and a separate blocking pool for SQL, file copies and
// other work that may sit in a system call. No Asio here; code that wants
// coroutines includes shell/asio_runtime.hpp.
#include <chrono>
#include <functional>
#include <memory>

namespace lumenarch::shell {

namespace detail {
struct TaskState;
}

// A coroutine started with spawn_task (shell/asio_runtime.hpp). Copies share
// the one task; dropping every copy leaves it running.
class TaskHandle {
 public:
  TaskHandle() = default;  // no task: done and never cancelled
  explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : s_(std::move(state)) {}

  // Terminal cancellation of whatever the task awaits now or next. Any
  // thread; later calls do nothing more.
  void cancel();
  bool cancelled() const;
  // The coroutine has returned (or thrown) or was never started.
  bool done() const;

 private:
  std::shared_ptr<detail::TaskState> s_;
};

class Runtime {
 public:
  Runtime(unsigned worker_threads, unsigned blocking_threads);
  ~Runtime();  // shutdown() with a bound of a few seconds unless done before
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` on a worker thread. Nothing waits for it. After shutdown
  // began the task is dropped unrun.
  void spawn(std::move_only_function<void()> task);
  // Runs `job` on the blocking pool. Nothing waits for it. Dropped unrun
  // after shutdown began.
  void spawn_blocking(std::move_only_function<void()> job);
  // Like spawn_blocking, but the jobs given here run one at a time, in the
  // order given: work that the main thread used to do in order.
  void spawn_in_order(std::move_only_function<void()> job);

  // The ordered end: no more spawns, every live task cancelled, every child
  // process group of this process killed, then the worker threads and the
  // blocking pool stopped and joined, all within `bound`. A thread still
  // busy at the bound is left running (the process is about to exit).
  // Returns true when every thread was joined. Call it from a thread that is
  // not one of the runtime's; later calls return the first answer.
  bool shutdown(std::chrono::milliseconds bound);

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumenarch::shell
