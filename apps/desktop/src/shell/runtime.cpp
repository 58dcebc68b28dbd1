#include "shell/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/system/system_error.hpp>

#include "base/log.hpp"
#include "base/process.hpp"
#include "shell/asio_runtime.hpp"

namespace lumenarch::shell {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "lumenarch_desktop_lib::shell::runtime";
// For a runtime that goes away without an explicit shutdown.
constexpr auto kDefaultBound = std::chrono::seconds(5);

void log_task_end(std::uint64_t id, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    if (err.code() == asio::error::operation_aborted) {
      log::debug(kTarget, "task {} ended by its cancellation", id);
      return;
    }
    log::error(kTarget, "task {} failed: {}", id, err.what());
  } catch (const std::exception& err) {
    log::error(kTarget, "task {} failed: {}", id, err.what());
  } catch (...) {
    log::error(kTarget, "task {} failed", id);
  }
}

}  // namespace

namespace detail {

// On the task's strand; the first emission is the only one.
void emit_cancel(const std::shared_ptr<TaskState>& s) {
  asio::post(s->strand, [s] {
    if (s->finished || s->cancel_emitted) return;
    s->cancel_emitted = true;
    s->signal.emit(asio::cancellation_type::terminal);
  });
}

}  // namespace detail

void TaskHandle::cancel() {
  if (!s_ || s_->cancel_requested.exchange(true)) return;
  // A finished task has nothing to cancel, and its runtime may be gone.
  if (s_->finished) return;
  // Not bound to its signal yet: spawn_task hands the request over.
  if (!s_->started) return;
  detail::emit_cancel(s_);
}

bool TaskHandle::cancelled() const { return s_ && s_->cancel_requested; }

bool TaskHandle::done() const { return !s_ || s_->finished; }

Runtime::Runtime(unsigned worker_threads, unsigned blocking_threads) : impl_(std::make_unique<Impl>()) {
  Impl& im = *impl_;
  im.guard.emplace(asio::make_work_guard(im.io));
  auto mark_ended = [&im] {
    {
      std::lock_guard lock(im.mutex);
      im.ended.insert(std::this_thread::get_id());
    }
    im.changed.notify_all();
  };
  if (worker_threads == 0) worker_threads = 1;
  if (blocking_threads == 0) blocking_threads = 1;
  for (unsigned i = 0; i < worker_threads; ++i)
    im.workers.emplace_back([&im, mark_ended] {
      im.io.run();
      mark_ended();
    });
  for (unsigned i = 0; i < blocking_threads; ++i)
    im.blocking_workers.emplace_back([&im, mark_ended] {
      im.blocking.attach();
      mark_ended();
    });
}

Runtime::~Runtime() {
  // Threads left running still use what the runtime owns, so it stays.
  if (!shutdown(kDefaultBound)) (void)impl_.release();
}

void Runtime::spawn(std::move_only_function<void()> task) {
  // A dropped task is destroyed here, and its destructor answers whoever waits.
  if (!impl_->accepting) return;
  asio::post(impl_->io, std::move(task));
}

void Runtime::spawn_blocking(std::move_only_function<void()> job) {
  if (!impl_->accepting) return;
  asio::post(impl_->blocking, std::move(job));
}

void Runtime::spawn_in_order(std::move_only_function<void()> job) {
  if (!impl_->accepting) return;
  asio::post(impl_->in_order, std::move(job));
}

TaskHandle spawn_task(Runtime& rt, asio::awaitable<void> task) {
  Runtime::Impl& im = rt.impl();
  auto state = std::make_shared<detail::TaskState>(asio::make_strand(im.io));
  {
    std::lock_guard lock(im.mutex);
    if (!im.accepting) {
      state->cancel_requested = true;
      state->finished = true;
      return TaskHandle(std::move(state));
    }
    state->id = ++im.next_task_id;
    im.tasks.emplace(state->id, state);
  }
  // Started without the table's lock: on a runtime thread co_spawn runs the
  // coroutine inline, and it may spawn tasks or end before co_spawn returns.
  asio::co_spawn(state->strand, std::move(task),
                 asio::bind_cancellation_slot(state->signal.slot(), [&im, state](std::exception_ptr e) {
                   log_task_end(state->id, e);
                   state->finished = true;
                   {
                     std::lock_guard done_lock(im.mutex);
                     im.tasks.erase(state->id);
                   }
                   im.changed.notify_all();
                 }));
  state->started = true;
  // A cancel (a handle's, or shutdown's) that came before the task was bound
  // to its signal.
  if (state->cancel_requested) detail::emit_cancel(state);
  return TaskHandle(state);
}

bool Runtime::shutdown(std::chrono::milliseconds bound) {
  Impl& im = *impl_;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::vector<std::shared_ptr<detail::TaskState>> live;
  {
    std::unique_lock lock(im.mutex);
    if (!im.accepting.exchange(false)) {
      im.changed.wait(lock, [&] { return im.shutdown_result.has_value(); });
      return *im.shutdown_result;
    }
    for (auto& [id, t] : im.tasks) live.push_back(t);
  }
  for (auto& t : live) TaskHandle(t).cancel();
  // The cancels reach their tasks on the tasks' strands. Children are ended
  // only after that, so a task waiting on a child sees its cancel and not
  // the child's death as an ordinary end; the wait is short, as a task
  // busy on its strand holds it up.
  {
    auto pending = std::make_shared<std::atomic<std::size_t>>(live.size());
    for (auto& t : live) {
      asio::post(t->strand, [pending, &im] {
        if (pending->fetch_sub(1) != 1) return;
        std::lock_guard lock(im.mutex);
        im.changed.notify_all();
      });
    }
    std::unique_lock lock(im.mutex);
    im.changed.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(1)),
                          [&] { return pending->load() == 0; });
  }
  base::process::kill_all_groups();

  // Cancelled tasks still need the workers to unwind; give them the bound.
  {
    std::unique_lock lock(im.mutex);
    if (!im.changed.wait_until(lock, deadline, [&] { return im.tasks.empty(); }))
      log::warn(kTarget, "{} tasks did not end within the shutdown bound", im.tasks.size());
  }
  im.guard.reset();
  im.io.stop();
  im.blocking.stop();

  const std::size_t threads = im.workers.size() + im.blocking_workers.size();
  std::unordered_set<std::thread::id> ended;
  {
    std::unique_lock lock(im.mutex);
    im.changed.wait_until(lock, deadline, [&] { return im.ended.size() == threads; });
    ended = im.ended;
  }
  std::size_t left = 0;
  for (auto* group : {&im.workers, &im.blocking_workers}) {
    for (auto& t : *group) {
      if (!t.joinable()) continue;
      if (ended.contains(t.get_id())) {
        t.join();
      } else {
        t.detach();
        ++left;
      }
    }
  }
  if (left != 0) log::warn(kTarget, "{} runtime threads were still busy at the shutdown bound; leaving them", left);
  // Work still running may have started children after the first round.
  base::process::kill_all_groups();
  {
    std::lock_guard lock(im.mutex);
    im.shutdown_result = left == 0;
  }
  im.changed.notify_all();
  return left == 0;
}

}  // namespace lumenarch::shell
