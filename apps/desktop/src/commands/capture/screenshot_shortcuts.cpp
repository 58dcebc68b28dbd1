/*
 * Parses shortcut texts, registers them as global shortcuts and starts a capture or a paste when
 * one is pressed. The callback is the same for every key and looks the action up in the current
 * settings at each press, so a registration carries no action of its own. A change runs under the
 * shortcut lock in a fixed order: register the new keys, save the texts, drop the old keys, with
 * the new registrations undone if an earlier step fails. The last refusal is kept in
 * ScreenshotState until a change succeeds.
 */
#include "commands/capture/screenshot_shortcuts.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "commands/capture/screenshot_async.hpp"
#include "commands/frame_async.hpp"
#include "shell/async.hpp"
#include "shell/dialogs.hpp"

namespace lumenarch::commands::screenshot {
namespace {

using core::settings::AppSettings;
using core::settings::ScreenshotShortcuts;
using core::settings::SettingsState;

constexpr std::string_view kMainOnly = "仅主窗口可修改快捷键";

// Words are stored in upper case because parse_key_text raises its input before comparing. Several
// words may share one bit, so different spellings give equal shortcuts.
struct ModifierWord {
  std::string_view word;
  std::uint32_t bit;
};

// The Command key of the original keyboards is Super here.
constexpr std::array kModifierWords{
    ModifierWord{"ALT", shell::kModAlt},          ModifierWord{"OPTION", shell::kModAlt},
    ModifierWord{"CTRL", shell::kModControl},     ModifierWord{"CONTROL", shell::kModControl},
    ModifierWord{"SHIFT", shell::kModShift},      ModifierWord{"CMD", shell::kModSuper},
    ModifierWord{"COMMAND", shell::kModSuper},    ModifierWord{"SUPER", shell::kModSuper},
    ModifierWord{"CMDORCTRL", shell::kModSuper},  ModifierWord{"CMDORCONTROL", shell::kModSuper},
    ModifierWord{"COMMANDORCTRL", shell::kModSuper}, ModifierWord{"COMMANDORCONTROL", shell::kModSuper},
};

// Changes ASCII letters only, whatever the locale; the bytes of other UTF-8 characters pass
// through.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Strips spaces but not tabs. The result still points into the caller's text.
std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Without a registered SettingsState the default settings apply.
AppSettings current_settings(shell::App& app) {
  auto settings = app.state().try_get<SettingsState>();
  return settings ? settings->get() : AppSettings{};
}

void show_error(shell::App& app, std::string text) {
  app.platform().dialogs().message(app.runtime(),
                                   shell::MessageDialog{std::string(kToolTitle), std::move(text), shell::MessageKind::Error});
}

// Runs detached from the key callback, so no caller receives the status; a failure is shown in a
// dialog instead.
boost::asio::awaitable<void> run_action(shell::App& app, ShortcutAction action) {
  Status done;
  if (action == ShortcutAction::Capture) {
    auto capture = run_capture(app);
    done = co_await std::move(capture);
  } else {
    auto paste = run_paste(app);
    done = co_await std::move(paste);
  }
  if (!done) show_error(app, done.error().display());
}

// Registration waits for the X server; it goes to the blocking pool.
boost::asio::awaitable<Status> register_on_pool(shell::App& app, shell::Shortcut s) {
  auto work = shell::on_blocking(app.runtime(), [&app, s] { return register_shortcut(app, s); });
  co_return co_await std::move(work);
}

boost::asio::awaitable<void> unregister_on_pool(shell::App& app, std::vector<shell::Shortcut> list) {
  if (list.empty()) co_return;
  auto work = shell::on_blocking(app.runtime(), [&app, list = std::move(list)] {
    // Results are ignored, so one key that cannot be released does not keep the others registered.
    for (const shell::Shortcut& s : list) (void)app.platform().shortcuts().unregister(s);
    return 0;
  });
  (void)co_await std::move(work);
}

boost::asio::awaitable<Status> set_shortcuts(shell::App& app, std::shared_ptr<ScreenshotState> st,
                                             std::shared_ptr<SettingsState> settings, ScreenshotShortcuts texts,
                                             std::vector<ActionShortcut> next) {
  // Held to the end, so two changes cannot mix their registrations. The stored texts are read only
  // after this, since a change that held the lock before may have replaced them.
  auto lock_wait = st->shortcut_lock->acquire();
  auto guard = co_await std::move(lock_wait);
  auto stored = parse_shortcuts(settings->get().screenshot_shortcuts);
  if (!stored) co_return fail(std::move(stored).error());

  shell::GlobalShortcuts& facility = app.platform().shortcuts();
  std::vector<shell::Shortcut> added;
  for (const ActionShortcut& n : next) {
    // A key already registered is left alone and stays out of added, so an undo cannot remove it.
    // Going from keys A and B to B and C skips B, registers C and later drops A.
    if (facility.is_registered(n.shortcut)) continue;
    auto reg = register_on_pool(app, n.shortcut);
    Status registered = co_await std::move(reg);
    if (!registered) {
      // Takes back only what this call registered; the stored shortcuts keep working.
      auto undo = unregister_on_pool(app, added);
      co_await std::move(undo);
      st->set_shortcut_error(registered.error().display());
      co_return fail(std::move(registered).error());
    }
    added.push_back(n.shortcut);
  }

  // Saved only once every new key is registered, so a refused shortcut never reaches the settings.
  auto save = shell::on_blocking(app.runtime(), [settings, texts] {
    return settings->change([&](AppSettings& s) { s.screenshot_shortcuts = texts; });
  });
  Status saved = co_await std::move(save);
  // The old keys are still registered here, as dropping comes last, so removing the added ones
  // restores the earlier set.
  if (!saved) {
    auto undo = unregister_on_pool(app, added);
    co_await std::move(undo);
    co_return fail(std::move(saved).error());
  }

  std::vector<shell::Shortcut> dropped;
  for (const ActionShortcut& old : *stored) {
    // Compares keys, not actions. Swapping the capture and paste texts registers and drops
    // nothing; it takes effect because on_shortcut reads the saved settings.
    bool kept = std::any_of(next.begin(), next.end(), [&](const ActionShortcut& n) { return n.shortcut == old.shortcut; });
    if (!kept) dropped.push_back(old.shortcut);
  }
  auto drop = unregister_on_pool(app, std::move(dropped));
  co_await std::move(drop);
  st->set_shortcut_error(std::nullopt);
  co_return Status{};
}

}  // namespace

// Splits at each plus sign and reads modifiers until one key ends the text. Case and spaces around
// a part do not matter.
Result<shell::Shortcut> parse_key_text(std::string_view text) {
  auto bad = [] { return fail(AppError::other(std::string(kBadShortcut))); };
  shell::Shortcut out;
  bool have_key = false;
  std::size_t start = 0;
  while (true) {
    std::size_t plus = text.find('+', start);
    std::string_view part = trim_spaces(text.substr(start, plus == std::string_view::npos ? text.npos : plus - start));
    // An empty part covers an empty text, a doubled plus and a trailing one. A part after the key
    // is refused too, so the key must come last and there can be only one.
    if (part.empty() || have_key) return bad();
    const std::string word = upper(part);
    auto mod = std::find_if(kModifierWords.begin(), kModifierWords.end(),
                            [&](const ModifierWord& m) { return m.word == word; });
    if (mod != kModifierWords.end()) {
      // Naming a modifier twice, or by two of its words, sets the same bit again and changes
      // nothing.
      out.modifiers |= mod->bit;
    } else if (auto key = shell::key_for_name(word)) {
      out.keysym = *key;
      have_key = true;
    } else {
      return bad();
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // Reached with modifiers alone, such as "Ctrl+Shift".
  if (!have_key) return bad();
  return out;
}

Result<std::vector<ActionShortcut>> parse_shortcuts(const ScreenshotShortcuts& texts) {
  std::vector<ActionShortcut> out;
  const std::pair<const std::string*, ShortcutAction> items[] = {{&texts.capture, ShortcutAction::Capture},
                                                                 {&texts.paste, ShortcutAction::Paste}};
  for (const auto& [text, action] : items) {
    // An empty text means the action has no shortcut, so the list may hold none, one or two
    // entries.
    if (text->empty()) continue;
    TRY_ASSIGN(shell::Shortcut s, parse_key_text(*text));
    // Compared after parsing, so two spellings of one combination, such as "Cmd" and "Super" with
    // the same key, count as the same.
    for (const ActionShortcut& earlier : out)
      if (earlier.shortcut == s) return fail(AppError::other(std::string(kSameShortcut)));
    out.push_back({s, action});
  }
  return out;
}

Status register_shortcut(shell::App& app, const shell::Shortcut& s) {
  // The callback keeps a reference to app, which must outlive the registration.
  Status r = app.platform().shortcuts().register_shortcut(
      app, s, [&app](const shell::Shortcut& key, shell::KeyState state) { on_shortcut(app, key, state); });
  if (!r) return fail(AppError::other(fmt::format(fmt::runtime(kShortcutTaken), r.error().display())));
  return {};
}

void on_shortcut(shell::App& app, const shell::Shortcut& s, shell::KeyState state) {
  // The release of the key starts nothing.
  if (state != shell::KeyState::Pressed) return;
  auto st = app.state().try_get<ScreenshotState>();
  if (!st) return;
  if (st->recording) {
    // The user is typing a new shortcut into the main window.
    auto focused = app.platform().windows().is_focused("main");
    // Recording suppresses the action only while the main window has the focus; if the focus
    // cannot be determined, the shortcut still runs.
    if (focused && *focused) return;
  }
  auto pairs = parse_shortcuts(current_settings(app).screenshot_shortcuts);
  if (!pairs) return;
  auto hit = std::find_if(pairs->begin(), pairs->end(), [&](const ActionShortcut& p) { return p.shortcut == s; });
  // A key can still be registered though the settings no longer name it, as between saving and
  // dropping in set_shortcuts; pressing it does nothing.
  if (hit == pairs->end()) return;
  // Detached, so the key callback returns without waiting for the capture or paste.
  shell::co_spawn_detached(app.runtime(), run_action(app, hit->action));
}

void register_saved_shortcuts(shell::App& app, ScreenshotState& st) {
  auto pairs = parse_shortcuts(current_settings(app).screenshot_shortcuts);
  // A text that does not parse, or two equal shortcuts, leaves both actions unregistered.
  if (!pairs) return st.set_shortcut_error(pairs.error().display());
  for (const ActionShortcut& p : *pairs) {
    // Those registered before a refusal stay.
    if (Status r = register_shortcut(app, p.shortcut); !r) return st.set_shortcut_error(r.error().display());
  }
}

// ---- Command ----------------------------------------------------------------

const ArgsInfo& SetShortcutsArgs::args() {
  static const ArgsInfo info = args_info<SetShortcutsArgs>({required<&SetShortcutsArgs::shortcuts>("shortcuts")});
  return info;
}

void screenshot_set_shortcuts(shell::CommandCall call) {
  std::string window = call.window;
  Frame f(std::move(call));
  FRAME_TRY(f, auto a, f.args<SetShortcutsArgs>());
  if (window != "main") return f.fail(kMainOnly);
  // Parsed before the coroutine starts, so a bad text is answered without taking the lock or
  // touching a registration.
  auto next = parse_shortcuts(a.shortcuts);
  if (!next) return f.fail(next.error().display());
  FRAME_TRY(f, auto st, f.state<ScreenshotState>("state"));
  FRAME_TRY(f, auto settings, f.state<SettingsState>("settings"));
  shell::App& app = f.app();
  // The texts are what gets saved and the parsed list is what gets registered; both come from the
  // same arguments. The shared pointers keep both states alive while the coroutine waits.
  std::move(f).run_async([&app, st, settings, texts = std::move(a.shortcuts), next = std::move(*next)]() mutable {
    return set_shortcuts(app, std::move(st), std::move(settings), std::move(texts), std::move(next));
  });
}

}  // namespace lumenarch::commands::screenshot
