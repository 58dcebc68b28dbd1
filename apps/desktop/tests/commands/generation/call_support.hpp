#pragma once
// Calls a command in process through the dispatcher, with a recording app.
#include <chrono>
#include <memory>
#include <string>

#include "app/dispatch.hpp"
#include "json/parse.hpp"
#include "shell/command.hpp"
#include "support/test_app.hpp"

namespace lumenarch::commands::testing {

// The answer body ("ok":… or "err":…), or "<no answer>" at the time-out.
inline std::string call(shell::App& app, const std::string& cmd, const std::string& args = "{}",
                        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto answer = std::make_shared<lumenarch::testing::ReplyRecorder>();
  shell::CommandCall c;
  c.cmd = cmd;
  c.args = *json::parse(args);
  c.reply = shell::Reply(answer);
  c.app = &app;
  if (!lumenarch::app::invoke_handler(std::move(c))) return "<not dispatched>";
  return answer->wait(limit).value_or("<no answer>");
}

}  // namespace lumenarch::commands::testing
