#pragma once
// A step of a command's coroutine on the blocking pool whose fault is
// answered as that step's own fixed text, a colon, a blank and the task's
// failure text.
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "commands/frame.hpp"
#include "shell/asio_runtime.hpp"

namespace lumenarch::commands::visual_profiles {

// `fn` returns a Result or a Status.
template <class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn>> blocking_step(shell::Runtime& rt, std::string fixed, Fn fn) {
  using R = std::invoke_result_t<Fn>;
  return shell::on_blocking(rt, [fixed = std::move(fixed), fn = std::move(fn)]() mutable -> R {
    try {
      return fn();
    } catch (...) {
      return fail(AppError::other(fixed + ": " + join_panicked_text_of_current(next_task_id())));
    }
  });
}

}  // namespace lumenarch::commands::visual_profiles
