#pragma once
// Waiting primitives for coroutines on the runtime: a one-shot stop signal,
// a permit served in arrival order, a bounded channel, racing work against a
// stop, and sleeps. A waiter is a parked completion handler, never a thread.
// Every wait ends with operation_aborted when the awaiting task is cancelled
// (spawn_task's TaskHandle::cancel).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace lumenarch::shell::async {

namespace detail {

enum class Outcome { ready, closed, aborted };

struct Parked {
  virtual ~Parked() = default;
  // Set while parked, guarded by the owner's mutex; empty once woken.
  std::move_only_function<void(Outcome)> resume;
};

// The state a primitive shares between its ends and its waiters.
struct Shared {
  virtual ~Shared() = default;
  std::mutex m;
  // Takes a cancelled waiter out of the queues; called with m held.
  virtual void forget(const std::shared_ptr<Parked>& node) = 0;
};

// Resumes a parked waiter on its own executor; m held. Nothing if woken.
void wake(Parked& node, Outcome o);

// Parks the awaiting coroutine. `decide` runs with st->m held: an outcome
// completes the wait at once, none means it queued `node`. Throws
// operation_aborted when cancelled; otherwise the outcome.
using Decide = std::move_only_function<std::optional<Outcome>()>;
boost::asio::awaitable<Outcome> park(std::shared_ptr<Shared> st, std::shared_ptr<Parked> node, Decide decide);

[[noreturn]] void throw_aborted();

struct StopState;
struct PermitState;

}  // namespace detail

// ---- Stop signal ----------------------------------------------------------

// The reason a receiver sees when its sender was dropped without stop().
inline constexpr std::string_view kSenderDropped = "sender dropped";

struct Stopped {
  std::string reason;
  bool operator==(const Stopped&) const = default;
};

class StopSender {
 public:
  explicit StopSender(std::shared_ptr<detail::StopState> s) : s_(std::move(s)) {}
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&& o) noexcept;
  // Dropping a sender that never stopped stops with kSenderDropped, so a
  // receiver never waits for a sender that is gone.
  ~StopSender();

  // The first call decides the reason; later calls are ignored.
  void stop(std::string reason);
  bool receiver_alive() const;

 private:
  std::shared_ptr<detail::StopState> s_;
};

class StopReceiver {
 public:
  explicit StopReceiver(std::shared_ptr<detail::StopState> s) : s_(std::move(s)) {}
  StopReceiver(StopReceiver&&) noexcept = default;
  StopReceiver& operator=(StopReceiver&& o) noexcept;
  ~StopReceiver();

  // The reason, once stopped. The receiver must outlive the wait.
  boost::asio::awaitable<std::string> wait();
  // The reason if already stopped, without waiting.
  std::optional<std::string> reason() const;

 private:
  std::shared_ptr<detail::StopState> s_;
};

std::pair<StopSender, StopReceiver> make_stop();

// ---- Permit ---------------------------------------------------------------

// A fixed number of holders at a time (one unless told), granted in
// arrival order.
class Permit {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(std::shared_ptr<detail::PermitState> s) : s_(std::move(s)) {}
    Guard(Guard&& o) noexcept : s_(std::move(o.s_)) {}
    Guard& operator=(Guard&& o) noexcept;
    ~Guard() { release(); }
    // Hands the permit to the next waiter, if any.
    void release();
    bool owns() const { return s_ != nullptr; }

   private:
    std::shared_ptr<detail::PermitState> s_;
  };

  explicit Permit(std::size_t count = 1);
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;

  // A waiter cancelled after the grant but before resuming passes the
  // permit on and throws operation_aborted, so the permit is never lost.
  boost::asio::awaitable<Guard> acquire();
  // The permit now if it is free, else none; never queues, so a holder
  // that only try-acquires cannot overtake a waiter.
  std::optional<Guard> try_acquire();
  // Waiters queued now (for diagnostics and tests).
  std::size_t waiting() const;

 private:
  std::shared_ptr<detail::PermitState> s_;
};

// ---- Bounded channel ------------------------------------------------------

inline constexpr std::size_t kDefaultChannelCapacity = 64;

namespace detail {

template <class T>
struct ChannelState final : Shared {
  struct SendNode : Parked {
    std::optional<T> value;
  };
  explicit ChannelState(std::size_t c) : cap(c == 0 ? 1 : c) {}

  const std::size_t cap;
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver_alive = true;
  std::deque<std::shared_ptr<SendNode>> send_waiters;
  std::shared_ptr<Parked> recv_waiter;

  void forget(const std::shared_ptr<Parked>& node) override {
    if (recv_waiter == node) recv_waiter.reset();
    std::erase_if(send_waiters, [&](const auto& n) { return n == node; });
  }
  void wake_receiver() {
    if (auto r = std::exchange(recv_waiter, nullptr)) wake(*r, Outcome::ready);
  }
  // Room was made: the oldest waiting sender's value goes in, in order.
  void admit_waiting_sender() {
    if (items.size() >= cap || send_waiters.empty()) return;
    auto n = std::move(send_waiters.front());
    send_waiters.pop_front();
    items.push_back(std::move(*n->value));
    wake(*n, Outcome::ready);
  }
};

}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard lock(s_->m);
      ++s_->senders;
    }
  }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() {
    if (!s_) return;
    std::lock_guard lock(s_->m);
    if (--s_->senders == 0) s_->wake_receiver();
  }

  // Waits for room. True once queued; false when the receiver is gone
  // (before or while waiting), the value then dropped.
  boost::asio::awaitable<bool> send(T value) {
    auto st = s_;
    auto node = std::make_shared<typename detail::ChannelState<T>::SendNode>();
    // Named, not temporaries inside the co_await: see recv().
    detail::Decide decide = [&]() -> std::optional<detail::Outcome> {
      if (!st->receiver_alive) return detail::Outcome::closed;
      if (st->items.size() < st->cap && st->send_waiters.empty()) {
        st->items.push_back(std::move(value));
        st->wake_receiver();
        return detail::Outcome::ready;
      }
      node->value.emplace(std::move(value));
      st->send_waiters.push_back(node);
      return std::nullopt;
    };
    auto o = co_await detail::park(st, node, std::move(decide));
    co_return o == detail::Outcome::ready;
  }

  // Queues `value` if there is room now, from any thread and without
  // waiting; false (the value dropped) when full or the receiver is gone.
  bool try_send(T value) {
    std::lock_guard lock(s_->m);
    if (!s_->receiver_alive || s_->items.size() >= s_->cap || !s_->send_waiters.empty()) return false;
    s_->items.push_back(std::move(value));
    s_->wake_receiver();
    return true;
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  // Waiting senders fail; what was queued is dropped.
  ~Receiver() {
    if (!s_) return;
    std::lock_guard lock(s_->m);
    s_->receiver_alive = false;
    s_->items.clear();
    for (auto& n : std::exchange(s_->send_waiters, {})) detail::wake(*n, detail::Outcome::closed);
  }

  // The next value in send order; none once every sender is gone and the
  // queue is drained. One call at a time.
  boost::asio::awaitable<std::optional<T>> recv() {
    auto st = s_;
    for (;;) {
      std::optional<T> out;
      bool ended = false;
      // Named, not temporaries inside the co_await: with g++ 12 that form
      // handed out corrupted values here.
      auto node = std::make_shared<detail::Parked>();
      detail::Decide decide = [&]() -> std::optional<detail::Outcome> {
        if (!st->items.empty()) {
          out.emplace(std::move(st->items.front()));
          st->items.pop_front();
          st->admit_waiting_sender();
          return detail::Outcome::ready;
        }
        if (st->senders == 0) {
          ended = true;
          return detail::Outcome::ready;
        }
        st->recv_waiter = node;
        return std::nullopt;
      };
      co_await detail::park(st, node, std::move(decide));
      if (out || ended) co_return out;
    }
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity = kDefaultChannelCapacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

// ---- Race -----------------------------------------------------------------

namespace detail {
template <class T>
using RaceValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Optional so that a failed or cancelled side needs no default value.
template <class T>
boost::asio::awaitable<std::optional<RaceValue<T>>> race_side(boost::asio::awaitable<T> a) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(a);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(a);
  }
}
}  // namespace detail

template <class T>
using RaceResult = std::variant<detail::RaceValue<T>, Stopped>;

// The first of `work` and a stop to finish wins, whether it succeeded or
// threw (a failure of the winner is rethrown); the other is cancelled and
// awaited to its end before this returns. `stop` must outlive the race.
template <class T>
boost::asio::awaitable<RaceResult<T>> race(boost::asio::awaitable<T> work, StopReceiver& stop) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, detail::race_side(std::move(work)), asio::deferred),
      asio::co_spawn(ex, detail::race_side(stop.wait()), asio::deferred));
  auto [order, e0, r0, e1, r1] = co_await std::move(group).async_wait(asio::experimental::wait_for_one(),
                                                                       asio::use_awaitable);
  if (order[0] == 0) {
    if (e0) std::rethrow_exception(e0);
    co_return RaceResult<T>(std::in_place_index<0>, std::move(*r0));
  }
  if (e1) std::rethrow_exception(e1);
  co_return RaceResult<T>(std::in_place_index<1>, Stopped{std::move(*r1)});
}

// ---- Sleeps ---------------------------------------------------------------

boost::asio::awaitable<void> sleep(std::chrono::steady_clock::duration d);

// The wait to use for a generation wait of `d`. With LUMENARCH_TEST=1 (set
// for every test program) it is d/100 but at least 1 ms (and never more
// than d), so tests do not sit through product waits; otherwise d.
std::chrono::milliseconds generation_wait(std::chrono::milliseconds d);

// Sleeps a generation wait of `product` (shortened as above). Under a test
// run the product waits are noted, so a test can read the waits a poll
// asked for instead of timing them on a machine that may be loaded.
boost::asio::awaitable<void> generation_pause(std::chrono::milliseconds product);

namespace testing {
// The product waits of generation_pause since the last forget, in order.
std::vector<std::chrono::milliseconds> generation_pauses();
void forget_generation_pauses();
}  // namespace testing

}  // namespace lumenarch::shell::async
