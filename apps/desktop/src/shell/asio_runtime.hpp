#pragma once
// Asio access to the runtime, for code that runs coroutines on it. Only
// sources that need coroutines include this header.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "shell/runtime.hpp"

namespace lumenarch::shell {

struct Runtime::Impl {
  explicit Impl(unsigned blocking_threads) : blocking(blocking_threads) {}
  boost::asio::io_context io;
  boost::asio::thread_pool blocking;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  std::vector<std::thread> workers;
};

inline boost::asio::io_context& runtime_io(Runtime& rt) { return rt.impl().io; }
inline boost::asio::thread_pool& blocking_pool(Runtime& rt) { return rt.impl().blocking; }

// Spawns a coroutine on the runtime; nothing waits for it.
template <class Awaitable>
void co_spawn_detached(Runtime& rt, Awaitable&& a) {
  boost::asio::co_spawn(rt.impl().io, std::forward<Awaitable>(a), boost::asio::detached);
}

// Runs `fn` on the blocking pool and resumes the awaiting coroutine on the
// runtime with its result.
template <class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn>> on_blocking(Runtime& rt, Fn fn) {
  using R = std::invoke_result_t<Fn>;
  auto back = co_await boost::asio::this_coro::executor;
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
      [&rt, back, fn = std::move(fn)](auto handler) mutable {
        boost::asio::post(rt.impl().blocking, [back, fn = std::move(fn), handler = std::move(handler)]() mutable {
          R r = fn();
          boost::asio::post(back, [handler = std::move(handler), r = std::move(r)]() mutable {
            std::move(handler)(std::move(r));
          });
        });
      },
      boost::asio::use_awaitable);
}

}  // namespace lumenarch::shell
