#pragma once
// Asio access to the runtime, for code that runs coroutines on it. Only
// sources that need coroutines include this header.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "shell/runtime.hpp"

namespace lumenarch::shell {

using TaskStrand = boost::asio::strand<boost::asio::io_context::executor_type>;

namespace detail {

// One spawned task. The signal is emitted on the task's strand only, where
// the coroutine itself runs, so emitting never races with the coroutine
// installing its handlers.
struct TaskState {
  explicit TaskState(TaskStrand s) : strand(std::move(s)) {}
  TaskStrand strand;
  boost::asio::cancellation_signal signal;
  std::atomic<bool> cancel_requested{false};
  std::atomic<bool> finished{false};
  // Bound to the signal; a cancel before that is handed over by spawn_task.
  std::atomic<bool> started{false};
  bool cancel_emitted = false;  // on the strand
  std::uint64_t id = 0;
};

void emit_cancel(const std::shared_ptr<TaskState>& s);

}  // namespace detail

struct Runtime::Impl {
  boost::asio::io_context io;
  // No threads of its own: blocking_workers attach to it, so shutdown can
  // join them with a bound.
  boost::asio::thread_pool blocking{std::size_t{0}};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  boost::asio::strand<boost::asio::thread_pool::executor_type> in_order{blocking.get_executor()};
  std::vector<std::thread> workers;  // run `io`
  std::vector<std::thread> blocking_workers;

  std::atomic<bool> accepting{true};
  std::mutex mutex;  // guards what follows
  std::condition_variable changed;
  std::unordered_set<std::thread::id> ended;  // threads whose loop has returned
  std::unordered_map<std::uint64_t, std::shared_ptr<detail::TaskState>> tasks;
  std::uint64_t next_task_id = 0;
  std::optional<bool> shutdown_result;
};

inline boost::asio::io_context& runtime_io(Runtime& rt) { return rt.impl().io; }
inline boost::asio::thread_pool& blocking_pool(Runtime& rt) { return rt.impl().blocking; }

// Starts `task` on a strand of its own, bound to the cancellation signal that
// the handle's cancel() emits: a terminal cancellation of what the task
// awaits (timers, descriptors, child waits), and later co_awaits throw
// operation_aborted. The runtime keeps the task until it returns so that
// shutdown can cancel it. After shutdown began the task is dropped unrun and
// the handle is cancelled and done.
TaskHandle spawn_task(Runtime& rt, boost::asio::awaitable<void> task);

// Spawns a coroutine on the runtime; nothing waits for it. Dropped unrun
// after shutdown began.
template <class Awaitable>
void co_spawn_detached(Runtime& rt, Awaitable&& a) {
  if (!rt.impl().accepting) return;
  boost::asio::co_spawn(rt.impl().io, std::forward<Awaitable>(a), boost::asio::detached);
}

// Runs `fn` on the blocking pool and resumes the awaiting coroutine on its
// own executor with the result. A plain initiation, not a coroutine: with
// g++ 12, a non-trivial value awaited through a nested coroutine frame freed
// that frame with the wrong size.
template <class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn>> on_blocking(Runtime& rt, Fn fn) {
  using R = std::invoke_result_t<Fn>;
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
      [&rt, fn = std::move(fn)](auto handler) mutable {
        boost::asio::post(rt.impl().blocking, [fn = std::move(fn), handler = std::move(handler)]() mutable {
          R r = fn();
          auto back = boost::asio::get_associated_executor(handler);
          boost::asio::post(back, [handler = std::move(handler), r = std::move(r)]() mutable {
            std::move(handler)(std::move(r));
          });
        });
      },
      boost::asio::use_awaitable);
}

}  // namespace lumenarch::shell
