#pragma once
// Taking a registered shared state object in a command body.
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "shell/app.hpp"
#include "shell/command.hpp"

namespace lumenarch::shell {

// The object of type T for parameter `param` of the call's command, or an
// error naming both when setup never registered one.
template <class T>
Result<std::shared_ptr<T>> require_state(const CommandCall& call, std::string_view param) {
  if (auto p = call.app->state().try_get<T>()) return p;
  return fail(AppError::other("state `" + std::string(param) + "` of command `" + call.cmd +
                              "` is not registered"));
}

}  // namespace lumenarch::shell
