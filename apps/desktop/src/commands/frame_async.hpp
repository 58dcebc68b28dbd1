#pragma once
// The coroutine form of the command frame:
//
//   void run_tool(shell::CommandCall call) {
//     Frame f(std::move(call));
//     FRAME_TRY(f, auto a, f.args<ToolArgs>());
//     shell::Runtime& rt = f.app().runtime();
//     shell::TaskHandle task = std::move(f).run_async(
//         [&rt, a = std::move(a)]() -> boost::asio::awaitable<Result<std::string>> {
//           TRY_CO(auto out, co_await shell::run_child(rt, tool_command(a), kToolLimit));
//           co_return out.stdout_data;
//         });
//     jobs.remember(a.id, task);  // so a cancel command can reach it
//   }
//
// An exception that ends the coroutine answers the join-error text: the
// cancelled text for an aborted wait, the panicked text for anything else.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "commands/frame.hpp"
#include "shell/asio_runtime.hpp"

namespace lumenarch::commands {

namespace frame_detail {

// Parameters, not captures: the coroutine frame owns what it refers to.
template <class MakeWork, class A>
boost::asio::awaitable<void> drive(MakeWork make, std::shared_ptr<A> answering) {
  try {
    auto outcome = co_await make();
    answering->settle(outcome);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted)
      answering->settle_join_error(join_cancelled_text(answering->task_id()));
    else
      answering->settle_join_error(join_panicked_text_of_current(answering->task_id()));
  } catch (...) {
    answering->settle_join_error(join_panicked_text_of_current(answering->task_id()));
  }
}

}  // namespace frame_detail

template <class MakeWork, class Write, class After>
shell::TaskHandle Frame::run_async(MakeWork make, Write write, After after) && {
  using A = Answering<Write, After>;
  shell::App& app = *call_.app;
  // Shared so that a task dropped unrun (the runtime shutting down) still
  // answers the cancelled text when its last owner goes.
  auto answering = std::make_shared<A>(std::move(call_.reply), app, std::move(write), std::move(after),
                                       std::move(join_prefix_));
  return shell::spawn_task(app.runtime(), frame_detail::drive(std::move(make), std::move(answering)));
}

}  // namespace lumenarch::commands
