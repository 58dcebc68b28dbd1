#pragma once
// One call delivered as the bridge would deliver it, its answer going to a
// fresh recorder, for tests of commands without a running program.
#include <memory>
#include <optional>
#include <string>

#include "app/dispatch.hpp"
#include "json/value.hpp"
#include "shell/command.hpp"
#include "support/test_app.hpp"

namespace lumenarch::testing {

// Through the command table, from `window` (and its child `webview`); none
// when the table declined the call.
inline std::shared_ptr<ReplyRecorder> send_call(shell::App& app, std::string cmd, json::Value args,
                                                std::string window = "main",
                                                std::optional<std::string> webview = std::nullopt) {
  auto rec = std::make_shared<ReplyRecorder>();
  shell::CommandCall c;
  c.cmd = std::move(cmd);
  c.args = std::move(args);
  c.window = std::move(window);
  c.webview = std::move(webview);
  c.reply = shell::Reply(rec);
  c.app = &app;
  if (!app::invoke_handler(std::move(c))) return nullptr;
  return rec;
}

// To a command's own body: no dispatcher, so no check before it.
inline std::shared_ptr<ReplyRecorder> send_to_body(shell::App& app, void (*body)(shell::CommandCall), std::string cmd,
                                                   json::Value args) {
  auto rec = std::make_shared<ReplyRecorder>();
  shell::CommandCall c;
  c.cmd = std::move(cmd);
  c.args = std::move(args);
  c.reply = shell::Reply(rec);
  c.app = &app;
  body(std::move(c));
  return rec;
}

}  // namespace lumenarch::testing
