#include "app/dispatch.hpp"

#include "app/command_table.hpp"
#include "db/write_gate.hpp"
#include "shell/app.hpp"

namespace lumenarch::app {

bool invoke_handler(shell::CommandCall&& call) {
  const CommandEntry* entry = find_command(call.cmd);
  if (!entry || !entry->body) return false;
  CommandBody body = entry->body;
  if (entry->writes) {
    // Turned away before it starts; the writes themselves take their passes
    // in core, so a write that began earlier still holds the relocation.
    if (auto gate = call.app->state().try_get<db::WriteGate>()) {
      if (Status open = gate->check(); !open) {
        call.reply.err(open.error().display());
        return true;
      }
    }
  }
  if (entry->mode == CommandMode::Inline) {
    body(std::move(call));
    return true;
  }
  shell::App* app = call.app;
  app->runtime().spawn([body, call = std::move(call)]() mutable { body(std::move(call)); });
  return true;
}

}  // namespace lumenarch::app
