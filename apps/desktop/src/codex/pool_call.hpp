#pragma once
// File work of the tool runs on the blocking pool, awaited by the run.
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "shell/asio_runtime.hpp"

namespace lumenarch::codex::detail {

// `fn()` on the blocking pool, its value handed back on the awaiting
// executor. Not a coroutine of its own: with g++ 12, awaiting a non-trivial
// value through a nested coroutine frame freed the frame with the wrong size.
template <class R, class Fn>
boost::asio::awaitable<R> on_pool(shell::Runtime& rt, Fn fn) {
  namespace asio = boost::asio;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [pool = &shell::blocking_pool(rt), fn = std::move(fn)](auto handler) mutable {
        asio::post(*pool, [fn = std::move(fn), handler = std::move(handler)]() mutable {
          R value = fn();
          auto back = asio::get_associated_executor(handler);
          asio::post(back, [handler = std::move(handler), value = std::move(value)]() mutable {
            std::move(handler)(std::move(value));
          });
        });
      },
      asio::use_awaitable);
}

}  // namespace lumenarch::codex::detail
