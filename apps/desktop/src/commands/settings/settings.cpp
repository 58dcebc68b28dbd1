#include "commands/settings/settings.hpp"

#include "core/settings/settings.hpp"
#include "json/command_args.hpp"
#include "shell/state.hpp"

namespace lumenarch::commands {

void get_settings(shell::CommandCall call) {
  auto state = shell::require_state<core::settings::SettingsState>(call, "state");
  if (!state) return call.reply.err(state.error().display());
  call.reply.ok_json(core::settings::write_compact((*state)->get_with_secret()));
}

void update_settings(shell::CommandCall call) {
  auto args = call.bytes ? json::CommandArgs::bytes_payload(call.cmd) : json::CommandArgs(call.cmd, call.args);
  // Read and checked whole, shortcuts included, before anything changes.
  auto next = args.required<core::settings::AppSettings>("settings");
  if (!next) return call.reply.err(next.error());
  auto state = shell::require_state<core::settings::SettingsState>(call, "state");
  if (!state) return call.reply.err(state.error().display());

  Status saved = (*state)->update([&](const core::settings::AppSettings& current) {
    // The shortcuts change only through the capture command.
    core::settings::AppSettings record = std::move(*next);
    record.screenshot_shortcuts = current.screenshot_shortcuts;
    return record;
  });
  if (!saved) return call.reply.err(saved.error().display());
  call.reply.ok_null();
}

}  // namespace lumenarch::commands
