/*
 * Exercises the runtime that backs the shell: worker threads that run coroutines, a separate pool
 * for blocking jobs, cancellable task handles and a shutdown with a time bound. Tasks report
 * through promises, atomics or a shared Seen record, because they end on other threads than the
 * test's. The tests wait with a limit, by future or by eventually, so a task that hangs fails the
 * test instead of stalling it. The later tests follow a task from spawn_task through cancel or
 * shutdown to its end and check that it ended once.
 */
#include "shell/asio_runtime.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <future>
#include <mutex>

#include "support/processes.hpp"

namespace lumenarch::shell {
namespace {

// Parameters, not lambda captures: the frame must own what it refers to.
boost::asio::awaitable<void> probe(Runtime& rt, std::promise<std::vector<std::thread::id>>& done) {
  // Slots of ids: 0 is the thread at the start, 1 the job's, 2 the thread after the await, 3 the
  // check of the returned value.
  std::vector<std::thread::id> ids{std::this_thread::get_id()};
  // The job may hold ids by reference because this frame stays suspended, and so alive, until the
  // job has returned.
  int v = co_await on_blocking(rt, [&ids] {
    ids.push_back(std::this_thread::get_id());
    return 41;
  });
  ids.push_back(std::this_thread::get_id());
  // A wrong value stores the default id, which no running thread has, so the comparison of slots 3
  // and 2 fails.
  ids.push_back(v == 41 ? std::this_thread::get_id() : std::thread::id());
  done.set_value(ids);
}

TEST(Runtime, CoroutinesAwaitBlockingWorkOnThePoolAndResumeOnTheRuntime) {
  Runtime rt(2, 2);
  std::promise<std::vector<std::thread::id>> done;
  co_spawn_detached(rt, probe(rt, done));
  // Taking the future after the spawn loses nothing: a value set earlier waits in the promise's
  // shared state.
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto ids = f.get();
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_NE(ids[0], std::this_thread::get_id());
  EXPECT_NE(ids[1], ids[0]);  // the blocking pool is not the runtime
  EXPECT_EQ(ids[3], ids[2]);  // the value came back
  const auto& workers = rt.impl().workers;
  // Membership in the worker list is tested, not equality with ids[0], since the coroutine may
  // resume on the other of the two workers.
  auto on_worker = [&](std::thread::id id) {
    return std::any_of(workers.begin(), workers.end(), [&](const std::thread& t) { return t.get_id() == id; });
  };
  EXPECT_TRUE(on_worker(ids[0]));
  EXPECT_FALSE(on_worker(ids[1]));
  EXPECT_TRUE(on_worker(ids[2]));
}

TEST(Runtime, SpawnedTasksAndJobsRun) {
  Runtime rt(2, 2);
  std::promise<void> a, b;
  rt.spawn([&] { a.set_value(); });
  rt.spawn_blocking([&] { b.set_value(); });
  EXPECT_EQ(a.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(b.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}


namespace asio = boost::asio;
using namespace std::chrono_literals;
using lumenarch::testing::eventually;

// What a task saw when it ended.
struct Seen {
  // Guards ends: the task writes on a runtime thread while the test takes snapshots on its own.
  std::mutex m;
  std::vector<std::string> ends;  // one entry per end
  bool terminal_state = false;    // its cancellation state said terminal
  // Polled without the mutex, hence atomic.
  std::atomic<bool> started{false};

  void end(std::string how, bool terminal) {
    std::lock_guard lock(m);
    ends.push_back(std::move(how));
    terminal_state = terminal;
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(m);
    return ends;
  }
};

// The kinds of wait a cancel has to break: a timer, a descriptor read, a timer below a further
// coroutine, and a timer reached only after a trip through the executor.
enum class Awaits { Timer, Descriptor, NestedCoroutine, TimerAfterAYield };

asio::awaitable<void> sleep_an_hour() {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await t.async_wait(asio::use_awaitable);
}

// Blocks on the chosen wait until cancelled, then records in seen how it ended. The
// operation_aborted error that a cancelled wait throws is caught here, so the task ends normally
// after reporting it.
asio::awaitable<void> waiting_task(Awaits what, std::shared_ptr<Seen> seen) {
  auto ex = co_await asio::this_coro::executor;
  seen->started = true;
  int fds[2] = {-1, -1};
  // Kept for after the try block, because co_await is not allowed inside a catch handler and the
  // cancellation state below has to be awaited.
  std::optional<boost::system::error_code> failure;
  try {
    switch (what) {
      case Awaits::Timer:
        co_await sleep_an_hour();
        break;
      case Awaits::Descriptor: {
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        asio::posix::stream_descriptor rd(ex, fds[0]);
        // The stream descriptor owns the read end now and closes it. The -1 stops the cleanup
        // below from closing that number a second time.
        fds[0] = -1;
        char c;
        // The write end stays open in fds[1], so the read sees neither data nor end of file and
        // only a cancel ends it.
        co_await rd.async_read_some(asio::buffer(&c, 1), asio::use_awaitable);
        break;
      }
      case Awaits::NestedCoroutine: {
        // Adds a frame: the cancel has to travel through this coroutine and sleep_an_hour to reach
        // the timer.
        auto inner = []() -> asio::awaitable<void> { co_await sleep_an_hour(); };
        co_await inner();
        break;
      }
      case Awaits::TimerAfterAYield:
        // Suspends before the timer exists, so a cancel can arrive with no timer to abort. It must
        // still end the task.
        co_await asio::post(ex, asio::use_awaitable);
        co_await sleep_an_hour();
        break;
    }
  } catch (const boost::system::system_error& e) {
    failure = e.code();
  }
  if (fds[0] >= 0) ::close(fds[0]);
  if (fds[1] >= 0) ::close(fds[1]);
  auto state = co_await asio::this_coro::cancellation_state;
  const bool terminal = state.cancelled() == asio::cancellation_type::terminal;
  if (!failure) seen->end("completed", terminal);
  else seen->end(*failure == asio::error::operation_aborted ? "aborted" : failure->message(), terminal);
}

TEST(Runtime, CancellingAHandleAbortsWhatTheTaskAwaits) {
  Runtime rt(2, 2);
  for (Awaits what : {Awaits::Timer, Awaits::Descriptor, Awaits::NestedCoroutine, Awaits::TimerAfterAYield}) {
    auto seen = std::make_shared<Seen>();
    TaskHandle h = spawn_task(rt, waiting_task(what, seen));
    EXPECT_FALSE(h.done());
    // The yielding case skips this wait on purpose, which lets the cancel land before, during or
    // after the yield.
    if (what != Awaits::TimerAfterAYield) {
      ASSERT_TRUE(eventually([&] { return seen->started.load(); }));
    }
    // From another thread than the runtime's and this one.
    const auto start = std::chrono::steady_clock::now();
    std::thread([h]() mutable { h.cancel(); }).join();
    // True as soon as cancel returns, while done has to be polled because the task still has to
    // unwind on a runtime thread.
    EXPECT_TRUE(h.cancelled());
    ASSERT_TRUE(eventually([&] { return h.done(); })) << static_cast<int>(what);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(seen->snapshot(), std::vector<std::string>{"aborted"}) << static_cast<int>(what);
    EXPECT_TRUE(seen->terminal_state) << static_cast<int>(what);
  }
}

asio::awaitable<void> quick_task(std::shared_ptr<Seen> seen) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  seen->end("completed", false);
}

TEST(Runtime, HandlesShareOneTaskAndCancelOnce) {
  // A handle without a task counts as done and not cancelled, and cancel on it does nothing.
  TaskHandle none;
  EXPECT_TRUE(none.done());
  EXPECT_FALSE(none.cancelled());
  none.cancel();

  Runtime rt(3, 1);
  auto seen = std::make_shared<Seen>();
  TaskHandle h = spawn_task(rt, waiting_task(Awaits::Timer, seen));
  TaskHandle copy = h;
  EXPECT_FALSE(copy.cancelled());
  std::vector<std::thread> cancellers;
  // Four copies race to cancel one task and h follows as a fifth. The single "aborted" entry below
  // shows that the task ended only once.
  for (int i = 0; i < 4; ++i) cancellers.emplace_back([copy]() mutable { copy.cancel(); });
  for (auto& t : cancellers) t.join();
  h.cancel();
  EXPECT_TRUE(h.cancelled());
  ASSERT_TRUE(eventually([&] { return h.done() && copy.done(); }));
  EXPECT_EQ(seen->snapshot(), std::vector<std::string>{"aborted"});

  auto finished = std::make_shared<Seen>();
  TaskHandle quick = spawn_task(rt, quick_task(finished));
  ASSERT_TRUE(eventually([&] { return quick.done(); }));
  EXPECT_FALSE(quick.cancelled());
  quick.cancel();  // nothing left to cancel
  EXPECT_EQ(finished->snapshot(), std::vector<std::string>{"completed"});
}

asio::awaitable<void> mark(std::shared_ptr<std::atomic<bool>> ran) {
  *ran = true;
  co_return;
}

// Each link spawns the next before any wait. Started on a runtime thread, a
// spawned task begins inside spawn_task, so the second link spawns from
// within the first one's spawn_task.
asio::awaitable<void> spawn_chain(Runtime& rt, int links, std::shared_ptr<std::atomic<int>> ended) {
  // With links 3, the first link spawns 2, which spawns 1, which spawns none. Each adds one, so
  // ended reaches 3.
  if (links > 1) {
    TaskHandle next = spawn_task(rt, spawn_chain(rt, links - 1, ended));
    (void)next;
  }
  ++*ended;
  co_return;
}

TEST(Runtime, ATaskSpawnsAnotherBeforeItsFirstWait) {
  // Held by pointer so that a failed run can abandon the runtime through release instead of
  // destroying it.
  auto rt = std::make_unique<Runtime>(2, 1);
  auto ended = std::make_shared<std::atomic<int>>(0);
  TaskHandle first = spawn_task(*rt, spawn_chain(*rt, 3, ended));
  const bool all = eventually([&] { return *ended == 3 && first.done(); });
  if (!all) (void)rt.release();  // its threads are stuck on the task table's lock
  ASSERT_TRUE(all) << *ended << " of 3 links ended";
  EXPECT_FALSE(first.cancelled());
  EXPECT_TRUE(rt->shutdown(5s)) << "no task left behind";
}

// Work that records whether it ran; its token expires when it is destroyed.
struct Tracked {
  std::shared_ptr<std::atomic<bool>> ran = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<int> token = std::make_shared<int>(0);
  void operator()() { *ran = true; }
};

TEST(Runtime, ShutdownCancelsTasksDropsLaterWorkAndJoinsWithinItsBound) {
  Runtime rt(2, 2);
  auto seen = std::make_shared<Seen>();
  TaskHandle waiting = spawn_task(rt, waiting_task(Awaits::Timer, seen));
  std::atomic<bool> job_done{false};
  std::promise<void> job_started;
  rt.spawn_blocking([&] {
    job_started.set_value();
    std::this_thread::sleep_for(200ms);
    job_done = true;
  });
  // Shutdown must meet a job that is already running. Without this wait it could come before the
  // pool has picked the job up.
  ASSERT_EQ(job_started.get_future().wait_for(5s), std::future_status::ready);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(rt.shutdown(3s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(waiting.done());
  EXPECT_TRUE(waiting.cancelled());
  EXPECT_EQ(seen->snapshot(), std::vector<std::string>{"aborted"});
  EXPECT_TRUE(job_done) << "a running job is waited for";

  // Later work is dropped unrun, and dropped at once.
  Tracked task, job;
  std::weak_ptr<int> task_token = task.token, job_token = job.token;
  auto task_ran = task.ran, job_ran = job.ran;
  // Moving empties the token pointer in the local object, so the expiry checked below means that
  // the runtime has destroyed the work it was given.
  rt.spawn(std::move(task));
  rt.spawn_blocking(std::move(job));
  EXPECT_TRUE(task_token.expired());
  EXPECT_TRUE(job_token.expired());
  auto late_ran = std::make_shared<std::atomic<bool>>(false);
  TaskHandle late = spawn_task(rt, mark(late_ran));
  EXPECT_TRUE(late.done());
  EXPECT_TRUE(late.cancelled());
  co_spawn_detached(rt, mark(late_ran));
  // Gives work that was queued by mistake time to run before the flags are read.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(*task_ran);
  EXPECT_FALSE(*job_ran);
  EXPECT_FALSE(*late_ran);
  EXPECT_TRUE(rt.shutdown(0ms));  // the first answer again
}

TEST(Runtime, ShutdownLeavesAJobStillBusyAtTheBound) {
  // Both promises are shared because the job's thread can outlive the runtime object.
  auto release = std::make_shared<std::promise<void>>();
  auto started = std::make_shared<std::promise<void>>();
  auto rt = std::make_unique<Runtime>(1, 1);
  // The job owns its future and waits at most 10 seconds, so its thread ends even if the test
  // leaves early.
  rt->spawn_blocking([release_f = release->get_future().share(), started] {
    started->set_value();
    release_f.wait_for(10s);
  });
  ASSERT_EQ(started->get_future().wait_for(5s), std::future_status::ready);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(rt->shutdown(200ms));
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower limit shows that shutdown used its whole 200 ms before giving up, the upper one that
  // it did not wait out the job's 10 s.
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 2s);
  EXPECT_FALSE(rt->shutdown(0ms));
  rt.reset();  // returns although the job's thread still runs
  // Only now can the job finish. Setting it before the reset would hide a destructor that waits
  // for the thread.
  release->set_value();
}

}  // namespace
}  // namespace lumenarch::shell
