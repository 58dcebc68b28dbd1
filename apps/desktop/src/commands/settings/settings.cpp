#include "commands/settings/settings.hpp"

#include "commands/frame.hpp"
#include "core/library/paths.hpp"

namespace lumenarch::commands::settings {

using core::settings::AppSettings;
using core::settings::SettingsState;

const ArgsInfo& UpdateSettingsArgs::args() {
  static const ArgsInfo info = args_info<UpdateSettingsArgs>({required<&UpdateSettingsArgs::settings>("settings")});
  return info;
}

void get_settings(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto state, f.state<SettingsState>("state"));
  // The key is read from the credential store, which may block.
  std::move(f).run([state]() -> Result<AppSettings> { return state->get_with_secret(); },
                   [](const AppSettings& s) { return core::settings::write_compact(s); });
}

void update_settings(shell::CommandCall call) {
  Frame f(std::move(call));
  // Read and checked whole, shortcuts included, before anything changes.
  FRAME_TRY(f, auto a, f.args<UpdateSettingsArgs>());
  FRAME_TRY(f, auto state, f.state<SettingsState>("state"));
  std::move(f).run([state, next = std::move(a.settings)]() mutable -> Status {
    // A root that cannot be used would stop every later start; one already
    // saved is left to the start's own fallback.
    if (next.library_root && next.library_root != state->get().library_root)
      TRY(core::library::check_library_root(*next.library_root));
    return state->update([&](const AppSettings& current) {
      // The shortcuts change only through the capture command.
      AppSettings record = std::move(next);
      record.screenshot_shortcuts = current.screenshot_shortcuts;
      return record;
    });
  });
}

}  // namespace lumenarch::commands::settings
