#include "app/dispatch.hpp"

#include "app/capabilities.hpp"
#include "app/command_table.hpp"
#include "app/context.hpp"
#include "db/write_gate.hpp"
#include "shell/app.hpp"

namespace lumenarch::app {
namespace {

void start(CommandMode mode, CommandBody body, shell::CommandCall&& call) {
  if (mode == CommandMode::Inline) {
    body(std::move(call));
    return;
  }
  shell::App* app = call.app;
  app->runtime().spawn([body, call = std::move(call)]() mutable { body(std::move(call)); });
}

// Checked against the calling window's grants before anything else; an
// operation that passes but has no facility here is not found.
bool invoke_shell_operation(shell::CommandCall&& call) {
  static const CapabilityTable kNothingGranted;
  auto context = call.app->state().try_get<Context>();
  const CapabilityTable& table = context ? context->capabilities : kNothingGranted;
  if (Status allowed = check_call(table, call.cmd, call.window, call.webview); !allowed) {
    call.reply.err(allowed.error().display());
    return true;
  }
  const ShellOperation* op = find_shell_operation(call.cmd);
  if (!op || !op->body) return false;
  start(op->mode, op->body, std::move(call));
  return true;
}

}  // namespace

bool invoke_handler(shell::CommandCall&& call) {
  if (call.cmd.starts_with("shell.")) return invoke_shell_operation(std::move(call));
  const CommandEntry* entry = find_command(call.cmd);
  if (!entry || !entry->body) return false;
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
  start(entry->mode, entry->body, std::move(call));
  return true;
}

}  // namespace lumenarch::app
