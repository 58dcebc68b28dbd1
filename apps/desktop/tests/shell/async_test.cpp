/*
 * Tests the coroutine tools: sleep, the stop signal, the permit, the channel, the race, and the
 * two functions that shorten waits under tests. A test starts coroutines on a Runtime through
 * start(), which wraps each in reporting() so that its end arrives as a word in a future. The test
 * thread then cancels, stops or drops things and checks that word and the shared results.
 * Receivers and permits are passed by reference from the test body, so they must outlive the tasks
 * that use them.
 */
#include "shell/async.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include <boost/system/system_error.hpp>

#include "shell/asio_runtime.hpp"
#include "shell/tool_limit.hpp"
#include "support/processes.hpp"
#include "support/test_support.hpp"

namespace lumenarch::shell {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using lumenarch::testing::eventually;

using Ending = std::shared_ptr<std::promise<std::string>>;

// Runs `body` and reports how it ended: "completed", "aborted" or the error.
asio::awaitable<void> reporting(asio::awaitable<void> body, Ending out) {
  std::string how = "completed";
  try {
    co_await std::move(body);
  } catch (const boost::system::system_error& e) {
    // Cancelling a task surfaces as operation_aborted thrown from the co_await it is waiting in.
    how = e.code() == asio::error::operation_aborted ? "aborted" : e.what();
  }
  // Set after the body has ended, so once the future is ready the results the body wrote can be
  // read.
  out->set_value(how);
}

// A started task and how it ended.
struct Task {
  TaskHandle handle;
  std::future<std::string> end;

  // The ending, or "still running" after the bound.
  std::string ending(std::chrono::milliseconds bound = 5s) {
    // Running out of time leaves the future usable, but get() empties it, so the ending of a task
    // can be read only once.
    if (end.wait_for(bound) != std::future_status::ready) return "still running";
    return end.get();
  }
};

// The promise is shared with the coroutine, because start() returns while the body may still be
// running and the Task keeps only the future.
Task start(Runtime& rt, asio::awaitable<void> body) {
  auto out = std::make_shared<std::promise<std::string>>();
  auto f = out->get_future();
  return Task{spawn_task(rt, reporting(std::move(body), out)), std::move(f)};
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) { co_await async::sleep(d); }

TEST(Async, SleepEndsAfterItsDurationAndCancellingEndsItEarly) {
  Runtime rt(2, 2);
  const auto t0 = std::chrono::steady_clock::now();
  Task quick = start(rt, sleep_for(30ms));
  EXPECT_EQ(quick.ending(), "completed");
  // Only a lower bound is checked, since a busy machine may wake the task later.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);

  Task long_one = start(rt, sleep_for(std::chrono::hours(1)));
  // Shows that the sleep is still pending, so the cancel below ends it early and does not come
  // after its end.
  EXPECT_EQ(long_one.end.wait_for(50ms), std::future_status::timeout);
  long_one.handle.cancel();
  EXPECT_EQ(long_one.ending(), "aborted");
}

// ---- Stop signal ----

asio::awaitable<void> wait_stop(async::StopReceiver& rx, std::shared_ptr<std::string> reason) {
  *reason = co_await rx.wait();
}

TEST(Async, CancellingEndsAStopWait) {
  Runtime rt(2, 2);
  auto [tx, rx] = async::make_stop();
  auto reason = std::make_shared<std::string>("none");
  Task t = start(rt, wait_stop(rx, reason));
  EXPECT_EQ(t.end.wait_for(50ms), std::future_status::timeout);
  t.handle.cancel();
  EXPECT_EQ(t.ending(), "aborted");
  // The wait threw, so the assignment in wait_stop never ran and the starting value is still
  // there.
  EXPECT_EQ(*reason, "none");
  // The signal still works for a later waiter.
  tx.stop("quit");
  // This wait begins after the stop was sent, so the receiver must keep the reason for a waiter
  // that comes late.
  Task again = start(rt, wait_stop(rx, reason));
  EXPECT_EQ(again.ending(), "completed");
  EXPECT_EQ(*reason, "quit");
}

TEST(Async, StopDeliversTheFirstReasonOnly) {
  Runtime rt(2, 2);
  auto [tx, rx] = async::make_stop();
  auto reason = std::make_shared<std::string>();
  Task t = start(rt, wait_stop(rx, reason));
  // Makes sure that the waiter is not already done before the first reason is sent.
  EXPECT_EQ(t.end.wait_for(50ms), std::future_status::timeout);
  tx.stop("first");
  tx.stop("second");
  EXPECT_EQ(t.ending(), "completed");
  EXPECT_EQ(*reason, "first");
  // The reason stays readable after a wait has returned it.
  EXPECT_EQ(rx.reason(), std::optional<std::string>("first"));
}

TEST(Async, ADroppedStopSenderStopsItsReceiver) {
  Runtime rt(2, 2);
  auto [tx, rx] = async::make_stop();
  auto reason = std::make_shared<std::string>();
  Task t = start(rt, wait_stop(rx, reason));
  EXPECT_EQ(t.end.wait_for(50ms), std::future_status::timeout);
  EXPECT_FALSE(rx.reason().has_value());
  { async::StopSender gone = std::move(tx); }
  // The sender was moved into the inner block and destroyed there. That ends the wait normally,
  // with kSenderDropped as the reason.
  EXPECT_EQ(t.ending(), "completed");
  EXPECT_EQ(*reason, async::kSenderDropped);
}

TEST(Async, ReceiverAliveTurnsFalseWhenTheReceiverIsDropped) {
  auto [tx, rx] = async::make_stop();
  EXPECT_TRUE(tx.receiver_alive());
  auto moved = std::move(rx);
  // Moving the receiver is not dropping it: the sender must follow it to its new place.
  EXPECT_TRUE(tx.receiver_alive());
  { auto gone = std::move(moved); }
  EXPECT_FALSE(tx.receiver_alive());
  tx.stop("nobody listens");  // harmless
}

// ---- Permit ----

struct Order {
  // Coroutines on several runtime threads add to the list while the test thread reads it.
  std::mutex m;
  std::vector<int> served;
  void add(int i) {
    std::lock_guard lock(m);
    served.push_back(i);
  }
  // Returns a copy, so the caller can compare it while tasks go on adding.
  std::vector<int> snapshot() {
    std::lock_guard lock(m);
    return served;
  }
};

// Takes the permit, records `id`, then holds it until `until` stops.
asio::awaitable<void> hold(async::Permit& p, int id, std::shared_ptr<Order> order, async::StopReceiver& until) {
  // The guard lives in the coroutine's frame, so the permit is given back when the coroutine ends,
  // whether it finishes or is cancelled.
  auto g = co_await p.acquire();
  order->add(id);
  co_await until.wait();
}

// Gives the permit back as soon as the id is recorded, so the ids appear in the order in which the
// permit was granted.
asio::awaitable<void> take_and_go(async::Permit& p, int id, std::shared_ptr<Order> order) {
  auto g = co_await p.acquire();
  order->add(id);
}

TEST(Async, CancellingEndsAPermitWaitAndThePermitStaysUsable) {
  Runtime rt(2, 2);
  async::Permit p;
  auto order = std::make_shared<Order>();
  auto [release, held] = async::make_stop();
  Task holder = start(rt, hold(p, 0, order, held));
  // The holder must have the permit before the next task starts, or that task could take it first.
  ASSERT_TRUE(eventually([&] { return order->snapshot().size() == 1; }));
  Task waiter = start(rt, take_and_go(p, 1, order));
  ASSERT_TRUE(eventually([&] { return p.waiting() == 1; }));
  waiter.handle.cancel();
  EXPECT_EQ(waiter.ending(), "aborted");
  // The cancelled waiter leaves the queue at once, not when the permit next becomes free.
  EXPECT_EQ(p.waiting(), 0u);
  release.stop("done");
  EXPECT_EQ(holder.ending(), "completed");
  Task later = start(rt, take_and_go(p, 2, order));
  EXPECT_EQ(later.ending(), "completed");
  // 1 is absent because the cancelled task never got past its acquire.
  EXPECT_EQ(order->snapshot(), (std::vector<int>{0, 2}));
}

TEST(Async, PermitServesWaitersInArrivalOrderSkippingACancelledOne) {
  Runtime rt(3, 1);
  async::Permit p;
  auto order = std::make_shared<Order>();
  auto [release, held] = async::make_stop();
  Task holder = start(rt, hold(p, 0, order, held));
  ASSERT_TRUE(eventually([&] { return order->snapshot().size() == 1; }));
  std::vector<Task> waiters;
  for (int id = 1; id <= 3; ++id) {
    waiters.push_back(start(rt, take_and_go(p, id, order)));
    // Each waiter must be in the queue before the next one starts. The tasks may run on different
    // threads, so starting them in order would not by itself fix the order of arrival.
    ASSERT_TRUE(eventually([&] { return p.waiting() == static_cast<std::size_t>(id); }));
  }
  // Ids start at 1, so index 1 is the task with id 2, the one absent from the expected 0, 1, 3.
  waiters[1].handle.cancel();
  EXPECT_EQ(waiters[1].ending(), "aborted");
  EXPECT_EQ(p.waiting(), 2u);
  EXPECT_EQ(order->snapshot(), std::vector<int>{0});  // nobody overtook the holder
  release.stop("done");
  EXPECT_EQ(holder.ending(), "completed");
  EXPECT_EQ(waiters[0].ending(), "completed");
  EXPECT_EQ(waiters[2].ending(), "completed");
  EXPECT_EQ(order->snapshot(), (std::vector<int>{0, 1, 3}));
  Task later = start(rt, take_and_go(p, 4, order));
  EXPECT_EQ(later.ending(), "completed");
}

TEST(Async, ACountedPermitHasThatManyHoldersAndQueuesTheRestInOrder) {
  Runtime rt(4, 1);
  async::Permit p(3);
  auto order = std::make_shared<Order>();
  std::vector<async::StopSender> releases;
  std::vector<async::StopReceiver> helds;
  for (int i = 0; i < 3; ++i) {
    auto [tx, rx] = async::make_stop();
    releases.push_back(std::move(tx));
    helds.push_back(std::move(rx));
  }
  std::vector<Task> holders;
  // All receivers are in the vector before the first holder starts. hold() keeps a reference to
  // its element, which a growing vector would move away.
  for (int id = 0; id < 3; ++id) holders.push_back(start(rt, hold(p, id, order, helds[id])));
  ASSERT_TRUE(eventually([&] { return order->snapshot().size() == 3; }));
  EXPECT_EQ(p.waiting(), 0u);
  Task fourth = start(rt, take_and_go(p, 3, order));
  ASSERT_TRUE(eventually([&] { return p.waiting() == 1; }));
  Task fifth = start(rt, take_and_go(p, 4, order));
  ASSERT_TRUE(eventually([&] { return p.waiting() == 2; }));
  // Fourth and fifth are queued but not served while all three places are taken.
  EXPECT_EQ(order->snapshot().size(), 3u);
  // One free place is enough for both waiters: the fourth task gives it back when it ends, and the
  // fifth then gets it.
  releases[1].stop("done");
  EXPECT_EQ(holders[1].ending(), "completed");
  EXPECT_EQ(fourth.ending(), "completed");
  EXPECT_EQ(fifth.ending(), "completed");
  const auto served = order->snapshot();
  ASSERT_EQ(served.size(), 5u);
  // The first three got their places in parallel, so their order is open. Only the entries from
  // index 3 on have a fixed order.
  EXPECT_EQ((std::vector<int>(served.begin() + 3, served.end())), (std::vector<int>{3, 4}));
  releases[0].stop("done");
  releases[2].stop("done");
  EXPECT_EQ(holders[0].ending(), "completed");
  EXPECT_EQ(holders[2].ending(), "completed");
}

// Either outcome is right for the waiter, as the cancel may come before or after the handover.
// What must hold is that the permit reaches the next task in both cases.
TEST(Async, ACancelWhileThePermitIsHandedOverNeverLosesIt) {
  Runtime rt(4, 1);
  async::Permit p;
  // The same permit serves all rounds, so losing it once would also block the holder of the next
  // round.
  for (int round = 0; round < 100; ++round) {
    auto order = std::make_shared<Order>();
    auto [release, held] = async::make_stop();
    Task holder = start(rt, hold(p, 0, order, held));
    ASSERT_TRUE(eventually([&] { return order->snapshot().size() == 1; }));
    Task waiter = start(rt, take_and_go(p, 1, order));
    ASSERT_TRUE(eventually([&] { return p.waiting() == 1; }));
    // Release and cancel at about the same moment, from two threads.
    std::thread a([&release] { release.stop("go"); });
    // The thread gets its own copy of the handle, and `mutable` lets it call cancel() on that
    // copy.
    std::thread b([h = waiter.handle]() mutable { h.cancel(); });
    a.join();
    b.join();
    ASSERT_EQ(holder.ending(), "completed");
    const std::string w = waiter.ending();
    ASSERT_TRUE(w == "completed" || w == "aborted") << w;
    Task next = start(rt, take_and_go(p, 2, order));
    // If the permit had gone to the cancelled waiter and stayed there, this would read "still
    // running" after the bound.
    ASSERT_EQ(next.ending(), "completed") << "round " << round;
  }
}

TEST(Async, TryAcquireTakesOnlyAFreePermitAndNeverOvertakesAWaiter) {
  Runtime rt(2, 1);
  async::Permit p;
  auto first = p.try_acquire();
  ASSERT_TRUE(first && first->owns());
  EXPECT_FALSE(p.try_acquire());
  // Gives the permit back while the guard object itself still exists.
  first->release();
  auto again = p.try_acquire();
  ASSERT_TRUE(again);

  // While a waiter queues behind the holder, a release hands the permit to
  // the waiter, not to the next try.
  auto order = std::make_shared<Order>();
  auto [release, held] = async::make_stop();
  Task waiter = start(rt, hold(p, 1, order, held));
  ASSERT_TRUE(eventually([&] { return p.waiting() == 1; }));
  // Destroys the guard, which releases the permit just as release() does.
  again.reset();
  ASSERT_TRUE(eventually([&] { return order->snapshot().size() == 1; }));
  // The waiter now holds the permit until its stop comes, so a try must fail.
  EXPECT_FALSE(p.try_acquire());
  release.stop("done");
  EXPECT_EQ(waiter.ending(), "completed");
  // The returned guard is a temporary, so the permit is free again at the end of this statement.
  EXPECT_TRUE(p.try_acquire());
}

// ---- Channel ----

asio::awaitable<void> send_all(async::Sender<int> tx, int from, int count, std::shared_ptr<std::atomic<int>> sent,
                               std::shared_ptr<std::atomic<bool>> refused) {
  for (int i = from; i < from + count; ++i) {
    // A send gives false once the receiver is gone. Cancelling throws instead, so `refused` stays
    // false in that case.
    if (!co_await tx.send(i)) {
      *refused = true;
      co_return;
    }
    // Counted after the send returns, so this is the number of values the channel took, not the
    // number tried.
    ++*sent;
  }
}

// Shared with the sending coroutine, and atomic, so the test can watch the progress while it runs.
struct Sending {
  std::shared_ptr<std::atomic<int>> sent = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> refused = std::make_shared<std::atomic<bool>>(false);
};

// Receives until the channel ends or `max` values came.
asio::awaitable<void> recv_upto(async::Receiver<int>& rx, std::size_t max,
                                std::shared_ptr<std::vector<std::optional<int>>> got) {
  while (got->size() < max) {
    auto v = co_await rx.recv();
    // The empty value that marks the end is stored too, so a full drain has one entry more than
    // the values sent.
    got->push_back(v);
    if (!v) break;
  }
}

using Got = std::shared_ptr<std::vector<std::optional<int>>>;

TEST(Async, The65thSendWaitsUntilOneIsReceived) {
  Runtime rt(2, 2);
  auto [tx, rx] = async::make_channel<int>();
  Sending s;
  Task sender = start(rt, send_all(tx, 0, 65, s.sent, s.refused));
  ASSERT_TRUE(eventually([&] { return s.sent->load() == 64; }));
  // With the default capacity, 64 values fit and the 65th must still be waiting after this pause.
  EXPECT_EQ(sender.end.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(s.sent->load(), 64);

  auto got = std::make_shared<std::vector<std::optional<int>>>();
  Task one = start(rt, recv_upto(rx, 1, got));
  EXPECT_EQ(one.ending(), "completed");
  EXPECT_EQ(sender.ending(), "completed");
  EXPECT_EQ(s.sent->load(), 65);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front(), 0);

  { auto dropped = std::move(tx); }  // the last sender: the task's copy is gone too
  auto rest = std::make_shared<std::vector<std::optional<int>>>();
  Task drain = start(rt, recv_upto(rx, 100, rest));
  EXPECT_EQ(drain.ending(), "completed");
  // Value 0 was taken above, which leaves 1 to 64, then the end marker: 65 entries.
  ASSERT_EQ(rest->size(), 65u);
  for (int i = 0; i < 64; ++i) EXPECT_EQ((*rest)[i], i + 1);
  EXPECT_EQ(rest->back(), std::nullopt);
}

TEST(Async, CancellingEndsASendOnAFullChannel) {
  Runtime rt(2, 2);
  // Room for two: 0 and 1 are stored, and the send of 2 waits until it is cancelled.
  auto [tx, rx] = async::make_channel<int>(2);
  Sending s;
  Task sender = start(rt, send_all(tx, 0, 3, s.sent, s.refused));
  ASSERT_TRUE(eventually([&] { return s.sent->load() == 2; }));
  EXPECT_EQ(sender.end.wait_for(50ms), std::future_status::timeout);
  sender.handle.cancel();
  EXPECT_EQ(sender.ending(), "aborted");
  EXPECT_FALSE(s.refused->load());
  { auto dropped = std::move(tx); }
  auto got = std::make_shared<std::vector<std::optional<int>>>();
  Task drain = start(rt, recv_upto(rx, 10, got));
  EXPECT_EQ(drain.ending(), "completed");
  // The cancelled value never arrives.
  EXPECT_EQ(*got, (std::vector<std::optional<int>>{0, 1, std::nullopt}));
}

TEST(Async, DroppedSendersLetTheReceiverDrainInOrderThenEnd) {
  Runtime rt(2, 2);
  auto [tx, rx] = async::make_channel<int>(8);
  auto got = std::make_shared<std::vector<std::optional<int>>>();
  // A receive already waiting when the values and the end come.
  Task drain = start(rt, recv_upto(rx, 100, got));
  EXPECT_EQ(drain.end.wait_for(50ms), std::future_status::timeout);
  {
    // A second sender keeps the channel open when the first batch ends and its sender is gone.
    async::Sender<int> second = tx;
    Sending a, b;
    Task first_batch = start(rt, send_all(std::move(tx), 0, 20, a.sent, a.refused));
    // The first batch has ended before the second starts, which fixes the order of the values
    // across the two senders.
    EXPECT_EQ(first_batch.ending(), "completed");
    Task second_batch = start(rt, send_all(std::move(second), 20, 20, b.sent, b.refused));
    EXPECT_EQ(second_batch.ending(), "completed");
  }
  EXPECT_EQ(drain.ending(), "completed");
  // 40 values and the end marker. Each batch of 20 is larger than the capacity of 8, so it can
  // finish only while the receiver is taking values.
  ASSERT_EQ(got->size(), 41u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ((*got)[i], i);
  EXPECT_EQ(got->back(), std::nullopt);
}

TEST(Async, CancellingEndsAPendingReceiveWithoutLosingValues) {
  Runtime rt(2, 2);
  auto [tx, rx] = async::make_channel<int>();
  auto got = std::make_shared<std::vector<std::optional<int>>>();
  Task waiting = start(rt, recv_upto(rx, 1, got));
  EXPECT_EQ(waiting.end.wait_for(50ms), std::future_status::timeout);
  waiting.handle.cancel();
  EXPECT_EQ(waiting.ending(), "aborted");
  Sending s;
  // The sender is moved into the task, so the channel closes when the task ends and the drain
  // below can finish before reaching 5 entries.
  Task one = start(rt, send_all(std::move(tx), 7, 1, s.sent, s.refused));
  EXPECT_EQ(one.ending(), "completed");
  Task again = start(rt, recv_upto(rx, 5, got));
  EXPECT_EQ(again.ending(), "completed");
  // The cancelled receive stored nothing and did not swallow the 7 that was sent after it.
  EXPECT_EQ(*got, (std::vector<std::optional<int>>{7, std::nullopt}));
}

TEST(Async, SendingFailsOnceTheReceiverIsGone) {
  Runtime rt(2, 2);
  {
    // Room for one: value 0 is stored, and the send of 1 is left waiting when the receiver goes.
    auto [tx, rx] = async::make_channel<int>(1);
    Sending s;
    Task waiting = start(rt, send_all(tx, 0, 2, s.sent, s.refused));
    ASSERT_TRUE(eventually([&] { return s.sent->load() == 1; }));
    EXPECT_EQ(waiting.end.wait_for(50ms), std::future_status::timeout);
    { auto gone = std::move(rx); }  // the waiting send fails
    // A refused send is not an error: send_all returns normally, and only `refused` tells what
    // happened.
    EXPECT_EQ(waiting.ending(), "completed");
    EXPECT_TRUE(s.refused->load());
    EXPECT_EQ(s.sent->load(), 1);

    Sending later;
    // A send that starts after the receiver has gone must fail as well, not just one that was
    // already waiting.
    Task after = start(rt, send_all(tx, 5, 1, later.sent, later.refused));
    EXPECT_EQ(after.ending(), "completed");
    EXPECT_TRUE(later.refused->load());
    EXPECT_EQ(later.sent->load(), 0);
  }
}

// ---- Race ----

asio::awaitable<int> answer_soon() {
  co_await async::sleep(5ms);
  co_return 42;
}

// Records how the work itself ended, separately from the result of the race around it.
asio::awaitable<int> answer_never(std::shared_ptr<std::string> how) {
  try {
    co_await async::sleep(std::chrono::hours(1));
  } catch (const boost::system::system_error& e) {
    *how = e.code() == asio::error::operation_aborted ? "aborted" : e.what();
    // Passed on, so that the caller sees the work as cancelled and not as finished with a value.
    throw;
  }
  *how = "completed";
  co_return 1;
}

asio::awaitable<void> racing(asio::awaitable<int> work, async::StopReceiver& stop,
                             std::shared_ptr<async::RaceResult<int>> out) {
  *out = co_await async::race(std::move(work), stop);
}

TEST(Async, RaceGivesTheWorkWhenItFinishesFirst) {
  Runtime rt(2, 2);
  auto [tx, rx] = async::make_stop();
  // Starts as the opposite outcome, so a race that wrote nothing would fail the check.
  auto out = std::make_shared<async::RaceResult<int>>(async::Stopped{"unset"});
  Task t = start(rt, racing(answer_soon(), rx, out));
  EXPECT_EQ(t.ending(), "completed");
  EXPECT_EQ(*out, async::RaceResult<int>(42));
  // The stop signal must be untouched when the work wins.
  EXPECT_FALSE(rx.reason().has_value());
}

TEST(Async, RaceGivesTheStopAndCancelsTheWorkWhenStoppedFirst) {
  Runtime rt(2, 2);
  auto [tx, rx] = async::make_stop();
  auto out = std::make_shared<async::RaceResult<int>>(0);
  auto how = std::make_shared<std::string>("running");
  Task t = start(rt, racing(answer_never(how), rx, out));
  EXPECT_EQ(t.end.wait_for(50ms), std::future_status::timeout);
  tx.stop("user quit");
  EXPECT_EQ(t.ending(), "completed");
  EXPECT_EQ(*out, async::RaceResult<int>(async::Stopped{"user quit"}));
  // Read without a further wait, so the race may return only after the cancelled work has really
  // ended.
  EXPECT_EQ(*how, "aborted");
}

asio::awaitable<void> racing_void(async::StopReceiver& stop, std::shared_ptr<async::RaceResult<void>> out) {
  *out = co_await async::race(sleep_for(5ms), stop);
}

TEST(Async, RaceOfVoidWorkAndCancellingARace) {
  Runtime rt(2, 2);
  auto [tx, rx] = async::make_stop();
  auto out = std::make_shared<async::RaceResult<void>>(async::Stopped{"unset"});
  Task t = start(rt, racing_void(rx, out));
  EXPECT_EQ(t.ending(), "completed");
  // Index 0 stands for finished work. There is no value to compare, and `out` started as Stopped.
  EXPECT_EQ(out->index(), 0u);

  auto out2 = std::make_shared<async::RaceResult<int>>(0);
  auto how = std::make_shared<std::string>("running");
  // Uses the receiver from the race before: a stop wait that lost must leave it fit for the next
  // race.
  Task pending = start(rt, racing(answer_never(how), rx, out2));
  EXPECT_EQ(pending.end.wait_for(50ms), std::future_status::timeout);
  pending.handle.cancel();
  EXPECT_EQ(pending.ending(), "aborted");
  // Cancelling the race from outside must reach the work within it.
  EXPECT_EQ(*how, "aborted");
}

// ---- Generation waits ----

TEST(Async, GenerationWaitsAreShortUnderTestsAndRealOtherwise) {
  const char* before = std::getenv("LUMENARCH_TEST");
  // Copied, because changing the environment may invalidate the pointer that getenv returned.
  const std::string saved = before ? before : "";
  ::setenv("LUMENARCH_TEST", "1", 1);
  // Under tests a wait is divided by 100: 120 s becomes 1200 ms.
  EXPECT_EQ(async::generation_wait(120s), 1200ms);
  // 50 ms divided by 100 would be less than a millisecond, so it is raised to 1 ms. Only a wait of
  // zero stays zero.
  EXPECT_EQ(async::generation_wait(50ms), 1ms);
  EXPECT_EQ(async::generation_wait(0ms), 0ms);
  ::unsetenv("LUMENARCH_TEST");
  EXPECT_EQ(async::generation_wait(120s), 120s);
  ::setenv("LUMENARCH_TEST", "0", 1);
  // The value "0" counts as not being under tests, the same as an unset variable.
  EXPECT_EQ(async::generation_wait(50ms), 50ms);
  // The pointer still tells an unset variable from an empty one, which `saved` alone could not.
  if (before) ::setenv("LUMENARCH_TEST", saved.c_str(), 1);
  else ::unsetenv("LUMENARCH_TEST");
}

TEST(Async, ToolLimitsKeepTheirLengthUnlessATestShortensThem) {
  struct Case {
    const char* name;
    const char* test;     // LUMENARCH_TEST
    const char* divisor;  // the divisor variable
    std::chrono::milliseconds d, want;
  };
  // Unlike generation_wait, a test run alone shortens nothing: the divisor must be set as well.
  // 180 s divided by 100 is 1800 ms, and 50 ms is held at the minimum of 1 ms.
  const Case cases[] = {
      {"a test run", "1", nullptr, 180s, 180s},
      {"a test run, shortened", "1", "100", 180s, 1800ms},
      {"shortened, at least 1 ms", "1", "100", 50ms, 1ms},
      {"a divisor of one or less changes nothing", "1", "0", 180s, 180s},
      {"a product run ignores the divisor", nullptr, "100", 180s, 180s},
  };
  for (const Case& c : cases) {
    // Both are named objects that live to the end of the loop body, so they are still in place
    // when tool_limit is called.
    lumenarch::testing::ScopedEnv test("LUMENARCH_TEST", c.test), divisor(kToolLimitDivisorEnv, c.divisor);
    EXPECT_EQ(tool_limit(c.d), c.want) << c.name;
  }
}

}  // namespace
}  // namespace lumenarch::shell
