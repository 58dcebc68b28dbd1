#pragma once
// The two system-wide screenshot keys: their texts in the settings, their
// registration, the press handler and the command that replaces both.
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "commands/args.hpp"
#include "commands/capture/screenshot_state.hpp"
#include "core/settings/settings.hpp"
#include "shell/app.hpp"
#include "shell/command.hpp"
#include "shell/shortcuts.hpp"

namespace lumenarch::commands::screenshot {

inline constexpr std::string_view kBadShortcut = "快捷键格式无效";
inline constexpr std::string_view kSameShortcut = "截图与贴图不能使用同一快捷键";
inline constexpr std::string_view kShortcutTaken = "快捷键无法注册，可能已被其他程序占用：{}";
inline constexpr std::string_view kToolTitle = "截图工具";

enum class ShortcutAction { Capture, Paste };

struct ActionShortcut {
  shell::Shortcut shortcut;
  ShortcutAction action;
  bool operator==(const ActionShortcut&) const = default;
};

// "Ctrl + Shift + F1": modifier words, then one key, joined by "+".
Result<shell::Shortcut> parse_key_text(std::string_view text);
// Capture, then paste; an empty text has no shortcut.
Result<std::vector<ActionShortcut>> parse_shortcuts(const core::settings::ScreenshotShortcuts& texts);

// Registers `s` with on_shortcut as its handler; a refusal is kShortcutTaken.
Status register_shortcut(shell::App& app, const shell::Shortcut& s);
// On the main thread: a press of a registered key starts its action.
void on_shortcut(shell::App& app, const shell::Shortcut& s, shell::KeyState state);
// The settings' shortcuts registered in order up to the first refusal;
// the error kept in the state's shortcut_error.
void register_saved_shortcuts(shell::App& app, ScreenshotState& st);

void screenshot_set_shortcuts(shell::CommandCall call);

struct SetShortcutsArgs {
  core::settings::ScreenshotShortcuts shortcuts;
  static const ArgsInfo& args();
};

}  // namespace lumenarch::commands::screenshot
