#pragma once
// The asynchronous runtime: a few worker threads that run command tasks and
// background tasks, and a separate blocking pool for SQL, file copies and
// other work that may sit in a system call. No Asio here; code that wants
// coroutines includes shell/asio_runtime.hpp.
#include <functional>
#include <memory>

namespace lumenarch::shell {

class Runtime {
 public:
  Runtime(unsigned worker_threads, unsigned blocking_threads);
  ~Runtime();  // stops both pools and joins their threads
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` on a worker thread. Nothing waits for it.
  void spawn(std::move_only_function<void()> task);
  // Runs `job` on the blocking pool. Nothing waits for it.
  void spawn_blocking(std::move_only_function<void()> job);

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumenarch::shell
