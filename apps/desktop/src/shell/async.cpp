/*
 * Lets coroutines wait for a stop request, a permit or a span of time. Stop and Permit are both
 * built on park(): under the state's mutex a Decide callback either settles the wait at once or
 * queues a node, and wake() later resumes that node by a post to the waiter's executor. A
 * cancellation takes the node out of the queue under the same mutex, so either the wake or the
 * abort ends a wait, not both. Dropping a StopSender counts as a stop. In a test run the
 * generation pauses are shortened and recorded.
 */
#include "shell/async.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstdlib>
#include <mutex>

#include "base/build_kind.hpp"

namespace lumenarch::shell::async {

namespace asio = boost::asio;

namespace detail {

namespace {

// Posted, never inline: the waker may hold a lock or run on another task's
// strand. The slot is cleared on the waiter's own executor, where the
// task's cancellation is emitted too.
template <class Handler>
void finish(Handler h, Outcome o) {
  auto ex = asio::get_associated_executor(h);
  asio::post(ex, [h = std::move(h), o]() mutable {
    // Cleared before the handler runs, as the resumed coroutine may put the handler of its next
    // wait into the same slot.
    asio::get_associated_cancellation_slot(h).clear();
    std::move(h)(o);
  });
}

}  // namespace

// Emptying resume first means a node is woken at most once; a later call does nothing. The callers
// here hold the state's mutex, which guards resume.
void wake(Parked& node, Outcome o) {
  if (auto r = std::exchange(node.resume, nullptr)) r(o);
}

[[noreturn]] void throw_aborted() { throw boost::system::system_error(asio::error::operation_aborted); }

asio::awaitable<Outcome> park(std::shared_ptr<Shared> st, std::shared_ptr<Parked> node, Decide decide) {
  Outcome o = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(
      [&](auto handler) {
        // Held from decide() until resume is set: decide() queues the node, and a waker that found
        // it there with resume still empty would take it off the queue and wake nobody.
        std::unique_lock lock(st->m);
        if (auto now = decide()) {
          lock.unlock();
          finish(std::move(handler), *now);
          return;
        }
        // Fetched before the handler is moved into resume.
        auto slot = asio::get_associated_cancellation_slot(handler);
        node->resume = [h = std::move(handler)](Outcome out) mutable { finish(std::move(h), out); };
        if (slot.is_connected()) {
          // Weak: the slot outlives the wait, and must not keep the state.
          slot.assign([ws = std::weak_ptr<Shared>(st), wn = std::weak_ptr<Parked>(node)](asio::cancellation_type t) {
            if (t == asio::cancellation_type::none) return;
            auto s = ws.lock();
            auto n = wn.lock();
            if (!s || !n) return;
            std::lock_guard l(s->m);
            if (!n->resume) return;  // woken first: the wake stands
            // The node leaves the queue before it is woken. Left behind, it would later be picked
            // by release(), whose wake would do nothing, and the permit would be lost.
            s->forget(n);
            wake(*n, Outcome::aborted);
          });
        }
      },
      asio::use_awaitable);
  if (o == Outcome::aborted) throw_aborted();
  co_return o;
}

struct StopState final : Shared {
  std::optional<std::string> reason;
  bool receiver_alive = true;
  std::vector<std::shared_ptr<Parked>> waiters;

  void forget(const std::shared_ptr<Parked>& node) override {
    std::erase(waiters, node);
  }
  void stop(std::string r) {
    std::lock_guard lock(m);
    // The first reason stands, so a sender that called stop() and is then destroyed does not
    // overwrite it with kSenderDropped.
    if (reason) return;
    reason = std::move(r);
    for (auto& n : std::exchange(waiters, {})) wake(*n, Outcome::ready);
  }
};

struct PermitState final : Shared {
  explicit PermitState(std::size_t count) : free(count) {}
  // Above zero only while the queue is empty: acquire() queues when none is free, and release()
  // raises it only when nobody waits.
  std::size_t free;
  std::deque<std::shared_ptr<Parked>> queue;

  void forget(const std::shared_ptr<Parked>& node) override { std::erase(queue, node); }
  // Straight to the next waiter, so a newcomer cannot overtake the queue.
  void release() {
    std::lock_guard lock(m);
    if (queue.empty()) {
      ++free;
      return;
    }
    auto n = std::move(queue.front());
    queue.pop_front();
    // free stays as it is, since the permit changes hands: with one permit and A and B queued, a
    // release wakes A, and a newcomer still finds free at 0 and queues behind B.
    wake(*n, Outcome::ready);
  }
};

}  // namespace detail

// ---- Stop ----

StopSender& StopSender::operator=(StopSender&& o) noexcept {
  if (this != &o) {
    // The state let go here loses its sender, so its waiters are woken rather than left waiting
    // for a stop that cannot come.
    if (s_) s_->stop(std::string(kSenderDropped));
    s_ = std::move(o.s_);
  }
  return *this;
}

StopSender::~StopSender() {
  if (s_) s_->stop(std::string(kSenderDropped));
}

void StopSender::stop(std::string reason) {
  if (s_) s_->stop(std::move(reason));
}

bool StopSender::receiver_alive() const {
  if (!s_) return false;
  std::lock_guard lock(s_->m);
  return s_->receiver_alive;
}

StopReceiver& StopReceiver::operator=(StopReceiver&& o) noexcept {
  if (this != &o) {
    if (s_) {
      std::lock_guard lock(s_->m);
      s_->receiver_alive = false;
    }
    s_ = std::move(o.s_);
  }
  return *this;
}

StopReceiver::~StopReceiver() {
  if (!s_) return;
  std::lock_guard lock(s_->m);
  s_->receiver_alive = false;
}

asio::awaitable<std::string> StopReceiver::wait() {
  // The coroutine's own copy keeps the state alive if the receiver is moved from or destroyed
  // during the wait.
  auto st = s_;
  auto node = std::make_shared<detail::Parked>();
  detail::Decide decide = [&]() -> std::optional<detail::Outcome> {
    if (st->reason) return detail::Outcome::ready;
    st->waiters.push_back(node);
    return std::nullopt;
  };
  co_await detail::park(st, node, std::move(decide));
  std::string r;
  {
    std::lock_guard lock(st->m);
    // park() returns normally only when ready, and a reason once set is not reset, so there is one
    // to read.
    r = *st->reason;
  }
  co_return r;
}

std::optional<std::string> StopReceiver::reason() const {
  if (!s_) return std::nullopt;
  std::lock_guard lock(s_->m);
  return s_->reason;
}

std::pair<StopSender, StopReceiver> make_stop() {
  auto s = std::make_shared<detail::StopState>();
  return {StopSender(s), StopReceiver(s)};
}

// ---- Permit ----

Permit::Guard& Permit::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    release();
    s_ = std::move(o.s_);
  }
  return *this;
}

void Permit::Guard::release() {
  // The exchange leaves the guard empty, so a second release gives nothing back.
  if (auto s = std::exchange(s_, nullptr)) s->release();
}

Permit::Permit(std::size_t count) : s_(std::make_shared<detail::PermitState>(count)) {}

asio::awaitable<Permit::Guard> Permit::acquire() {
  auto st = s_;
  auto node = std::make_shared<detail::Parked>();
  detail::Decide decide = [&]() -> std::optional<detail::Outcome> {
    if (st->free > 0 && st->queue.empty()) {
      --st->free;
      return detail::Outcome::ready;
    }
    st->queue.push_back(node);
    return std::nullopt;
  };
  co_await detail::park(st, node, std::move(decide));
  Guard g(st);
  auto cs = co_await asio::this_coro::cancellation_state;
  // A cancel that comes after the wake but before this coroutine runs again finds resume empty and
  // cannot abort the wait. The permit has been handed over by then, so it is given back here, to
  // the next waiter if there is one, before the abort is thrown.
  if (cs.cancelled() != asio::cancellation_type::none) {
    g.release();
    detail::throw_aborted();
  }
  co_return g;
}

std::optional<Permit::Guard> Permit::try_acquire() {
  std::lock_guard lock(s_->m);
  // Never ahead of a queued waiter.
  if (s_->free == 0 || !s_->queue.empty()) return std::nullopt;
  --s_->free;
  return Guard(s_);
}

std::size_t Permit::waiting() const {
  std::lock_guard lock(s_->m);
  return s_->queue.size();
}

// ---- Sleeps ----

asio::awaitable<void> sleep(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

std::chrono::milliseconds generation_wait(std::chrono::milliseconds d) {
  if (!base::build_kind::test_run()) return d;
  // A hundredth of the wait, at least 1 ms but never longer than d: 2000 ms becomes 20, 50 becomes
  // 1, and 0 stays 0.
  return std::min(d, std::max(d / 100, std::chrono::milliseconds(1)));
}

namespace {

std::mutex pauses_mutex;
// Guarded by pauses_mutex and shared by the whole process; it grows in test runs only, until
// forgotten.
std::vector<std::chrono::milliseconds> pauses_noted;

}  // namespace

asio::awaitable<void> generation_pause(std::chrono::milliseconds product) {
  if (base::build_kind::test_run()) {
    std::lock_guard lock(pauses_mutex);
    // The full length is noted, not the shortened one, and before the wait, so a pause cut short
    // by cancellation is listed as well. The lock ends with this block and is not held across the
    // co_await.
    pauses_noted.push_back(product);
  }
  auto waiting = sleep(generation_wait(product));
  co_await std::move(waiting);
}

namespace testing {

std::vector<std::chrono::milliseconds> generation_pauses() {
  std::lock_guard lock(pauses_mutex);
  return pauses_noted;
}

void forget_generation_pauses() {
  std::lock_guard lock(pauses_mutex);
  pauses_noted.clear();
}

}  // namespace testing

}  // namespace lumenarch::shell::async
