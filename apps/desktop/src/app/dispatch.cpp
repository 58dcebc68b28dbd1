#include "app/dispatch.hpp"

#include "app/command_table.hpp"
#include "shell/app.hpp"

namespace lumenarch::app {

bool invoke_handler(shell::CommandCall&& call) {
  const CommandEntry* entry = find_command(call.cmd);
  if (!entry || !entry->body) return false;
  CommandBody body = entry->body;
  if (entry->mode == CommandMode::Inline) {
    body(std::move(call));
    return true;
  }
  shell::App* app = call.app;
  app->runtime().spawn([body, call = std::move(call)]() mutable { body(std::move(call)); });
  return true;
}

}  // namespace lumenarch::app
