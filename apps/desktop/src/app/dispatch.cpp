#include "app/dispatch.hpp"

#include <memory>

#include "app/command_table.hpp"
#include "core/relocation/write_gate.hpp"
#include "shell/app.hpp"

namespace lumenarch::app {

bool invoke_handler(shell::CommandCall&& call) {
  const CommandEntry* entry = find_command(call.cmd);
  if (!entry || !entry->body) return false;
  CommandBody body = entry->body;
  if (entry->writes) {
    // Refused while a relocation copies the library; otherwise the pass
    // lasts until the command has answered.
    auto pass = core::relocation::enter();
    if (!pass) {
      call.reply.err(pass.error().display());
      return true;
    }
    call.reply.hold_until_answered(std::make_shared<core::relocation::WritePass>(std::move(*pass)));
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
