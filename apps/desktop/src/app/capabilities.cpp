#include "app/capabilities.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "app/facilities/facilities.hpp"

namespace lumenarch::app {
namespace {

namespace f = facilities;
constexpr auto Both = Granted::Both;
constexpr auto Main = Granted::Main;
constexpr auto Capture = Granted::Capture;
constexpr auto Task = CommandMode::Task;
constexpr auto Inline = CommandMode::Inline;

// Webviews come with the child-webview host, dialogs with the dialog
// service; menus, tray, images and resources have no facility in this
// build, nor do the window questions the headless registry cannot answer.
// Their rows are granted all the same.
constexpr std::array kOperations{
    ShellOperation{"app", "bundle_type", Both, Inline, &f::app_bundle_type},
    ShellOperation{"app", "identifier", Both, Inline, &f::app_identifier},
    ShellOperation{"app", "name", Both, Inline, &f::app_name},
    ShellOperation{"app", "register_listener", Both},
    ShellOperation{"app", "remove_listener", Both},
    ShellOperation{"app", "set_application_theme", Main},
    ShellOperation{"app", "shell_version", Both, Inline, &f::app_shell_version},
    ShellOperation{"app", "supports_multiple_windows", Both, Inline, &f::app_supports_multiple_windows},
    ShellOperation{"app", "version", Both, Inline, &f::app_version},
    ShellOperation{"deep_link", "current", Main, Inline, &f::deep_link_current},
    ShellOperation{"dialog", "message", Main, Inline, &f::dialog_message},
    ShellOperation{"dialog", "open", Main, Task, &f::dialog_open},
    ShellOperation{"dialog", "save", Main, Task, &f::dialog_save},
    ShellOperation{"event", "emit", Both, Inline, &f::event_emit},
    ShellOperation{"event", "emit_to", Both, Inline, &f::event_emit_to},
    ShellOperation{"event", "listen", Both},
    ShellOperation{"event", "stop_listening", Both},
    ShellOperation{"fs", "create_directory", Main, Task, &f::fs_create_directory},
    ShellOperation{"fs", "exists", Main, Task, &f::fs_exists},
    ShellOperation{"fs", "read_directory", Main, Task, &f::fs_read_directory},
    ShellOperation{"fs", "read_file", Main, Task, &f::fs_read_file},
    ShellOperation{"fs", "read_text_file", Main, Task, &f::fs_read_text_file},
    ShellOperation{"fs", "read_text_file_lines", Main, Task, &f::fs_read_text_file_lines},
    ShellOperation{"fs", "read_text_file_lines_next", Main, Task, &f::fs_read_text_file_lines_next},
    // Names of two app-folder scope permissions, not operations: they match
    // no call and grant nothing.
    ShellOperation{"fs", "scope-app", Main},
    ShellOperation{"fs", "scope-app-recursive", Main},
    ShellOperation{"image", "from_bytes", Both},
    ShellOperation{"image", "from_path", Both},
    ShellOperation{"image", "new", Both},
    ShellOperation{"image", "pixels", Both},
    ShellOperation{"image", "size", Both},
    ShellOperation{"menu", "append", Both},
    ShellOperation{"menu", "create_default_menu", Both},
    ShellOperation{"menu", "get_item", Both},
    ShellOperation{"menu", "insert", Both},
    ShellOperation{"menu", "is_checked", Both},
    ShellOperation{"menu", "is_enabled", Both},
    ShellOperation{"menu", "items", Both},
    ShellOperation{"menu", "new", Both},
    ShellOperation{"menu", "pop_up", Both},
    ShellOperation{"menu", "prepend", Both},
    ShellOperation{"menu", "remove", Both},
    ShellOperation{"menu", "remove_at_position", Both},
    ShellOperation{"menu", "set_accelerator", Both},
    ShellOperation{"menu", "set_as_application_menu", Both},
    ShellOperation{"menu", "set_as_help_menu", Both},
    ShellOperation{"menu", "set_as_window_menu", Both},
    ShellOperation{"menu", "set_as_windows_menu", Both},
    ShellOperation{"menu", "set_checked", Both},
    ShellOperation{"menu", "set_enabled", Both},
    ShellOperation{"menu", "set_icon", Both},
    ShellOperation{"menu", "set_text", Both},
    ShellOperation{"menu", "text", Both},
    ShellOperation{"opener", "open", Main, Task, &f::opener_open},
    ShellOperation{"path", "base_name", Both, Inline, &f::path_base_name},
    ShellOperation{"path", "directory_name", Both, Inline, &f::path_directory_name},
    ShellOperation{"path", "extension", Both, Inline, &f::path_extension},
    ShellOperation{"path", "is_absolute", Both, Inline, &f::path_is_absolute},
    ShellOperation{"path", "join", Both, Inline, &f::path_join},
    ShellOperation{"path", "normalize", Both, Inline, &f::path_normalize},
    ShellOperation{"path", "resolve", Both, Inline, &f::path_resolve},
    ShellOperation{"path", "resolve_directory", Both, Inline, &f::path_resolve_directory},
    ShellOperation{"process", "restart", Main, Inline, &f::process_restart},
    ShellOperation{"resources", "close", Both},
    ShellOperation{"tray", "get_by_id", Both},
    ShellOperation{"tray", "new", Both},
    ShellOperation{"tray", "remove_by_id", Both},
    ShellOperation{"tray", "set_icon", Both},
    ShellOperation{"tray", "set_icon_as_template", Both},
    ShellOperation{"tray", "set_icon_with_template", Both},
    ShellOperation{"tray", "set_menu", Both},
    ShellOperation{"tray", "set_show_menu_on_left_click", Both},
    ShellOperation{"tray", "set_temp_folder", Both},
    ShellOperation{"tray", "set_title", Both},
    ShellOperation{"tray", "set_tooltip", Both},
    ShellOperation{"tray", "set_visible", Both},
    ShellOperation{"updater", "check", Main, Task, &f::updater_check},
    ShellOperation{"updater", "download", Main, Task, &f::updater_download},
    ShellOperation{"updater", "download_and_install", Main, Task, &f::updater_download_and_install},
    ShellOperation{"updater", "install", Main, Task, &f::updater_install},
    ShellOperation{"webview", "list_all", Both, Inline, &f::webview_list_all},
    ShellOperation{"webview", "position", Both, Inline, &f::webview_position},
    ShellOperation{"webview", "size", Both, Inline, &f::webview_size},
    ShellOperation{"webview", "toggle_developer_tools", Both},
    ShellOperation{"window", "activity_name", Both},
    ShellOperation{"window", "close", Both, Inline, &f::window_close},
    ShellOperation{"window", "current_monitor", Both},
    ShellOperation{"window", "cursor_position", Both},
    ShellOperation{"window", "inner_position", Both, Inline, &f::window_inner_position},
    ShellOperation{"window", "inner_size", Both, Inline, &f::window_inner_size},
    ShellOperation{"window", "is_always_on_top", Both, Inline, &f::window_is_always_on_top},
    ShellOperation{"window", "is_closable", Both, Inline, &f::window_is_closable},
    ShellOperation{"window", "is_decorated", Both, Inline, &f::window_is_decorated},
    ShellOperation{"window", "is_enabled", Both},
    ShellOperation{"window", "is_focused", Both, Inline, &f::window_is_focused},
    ShellOperation{"window", "is_full_screen", Both},
    ShellOperation{"window", "is_maximizable", Both, Inline, &f::window_is_maximizable},
    ShellOperation{"window", "is_maximized", Both},
    ShellOperation{"window", "is_minimizable", Both, Inline, &f::window_is_minimizable},
    ShellOperation{"window", "is_minimized", Both, Inline, &f::window_is_minimized},
    ShellOperation{"window", "is_resizable", Both, Inline, &f::window_is_resizable},
    ShellOperation{"window", "is_visible", Both, Inline, &f::window_is_visible},
    ShellOperation{"window", "list_all", Both, Inline, &f::window_list_all},
    ShellOperation{"window", "list_monitors", Both},
    ShellOperation{"window", "minimize", Main, Inline, &f::window_minimize},
    ShellOperation{"window", "monitor_at_point", Both},
    ShellOperation{"window", "outer_position", Both},
    ShellOperation{"window", "outer_size", Both},
    ShellOperation{"window", "primary_monitor", Both},
    ShellOperation{"window", "scale_factor", Both},
    ShellOperation{"window", "scene_identifier", Both},
    ShellOperation{"window", "set_cursor_position", Capture},
    ShellOperation{"window", "set_focus", Capture, Inline, &f::window_set_focus},
    ShellOperation{"window", "set_size", Capture, Inline, &f::window_set_size},
    ShellOperation{"window", "show", Capture, Inline, &f::window_show},
    ShellOperation{"window", "start_dragging", Both, Inline, &f::window_start_dragging},
    ShellOperation{"window", "theme", Both},
    ShellOperation{"window", "title", Both, Inline, &f::window_title},
    ShellOperation{"window", "toggle_maximize", Main},
    ShellOperation{"window", "toggle_maximize_on_double_click", Both},
};

constexpr bool rows_in_order() {
  for (size_t i = 1; i < kOperations.size(); ++i) {
    const auto& a = kOperations[i - 1];
    const auto& b = kOperations[i];
    if (!(a.facility < b.facility || (a.facility == b.facility && a.operation < b.operation))) return false;
  }
  return true;
}
static_assert(rows_in_order(), "shell operations must stay in (facility, operation) order");

constexpr std::string_view kPrefix = "shell.";

// The source browser's child webview shows pages of the web.
constexpr std::array<std::string_view, 1> kRemoteWebviews{"source-discovery"};

}  // namespace

std::string ShellOperation::command() const { return fmt::format("shell.{}.{}", facility, operation); }

std::span<const ShellOperation> shell_operations() { return kOperations; }

const ShellOperation* find_shell_operation(std::string_view command) {
  if (!command.starts_with(kPrefix)) return nullptr;
  std::string_view rest = command.substr(kPrefix.size());
  size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return nullptr;
  std::string_view facility = rest.substr(0, dot);
  std::string_view operation = rest.substr(dot + 1);
  auto it = std::lower_bound(kOperations.begin(), kOperations.end(), std::pair(facility, operation),
                             [](const ShellOperation& o, const auto& key) {
                               return o.facility < key.first || (o.facility == key.first && o.operation < key.second);
                             });
  if (it == kOperations.end() || it->facility != facility || it->operation != operation) return nullptr;
  return &*it;
}

CapabilityTable build_capability_table() {
  CapabilityTable table;
  for (const ShellOperation& op : kOperations) {
    std::vector<Grant> grants;
    if (op.granted != Granted::Capture) grants.push_back(Grant{{"main"}, {}, true});
    if (op.granted != Granted::Main) grants.push_back(Grant{{"pin-*", "snip-*"}, {}, true});
    table.entries.emplace_hint(table.entries.end(), op.command(), std::move(grants));
  }
  return table;
}

bool glob_matches(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one back-tracking point per star.
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool is_remote_webview(std::string_view label) {
  return std::find(kRemoteWebviews.begin(), kRemoteWebviews.end(), label) != kRemoteWebviews.end();
}

namespace {

// Over paths "*" stays within one component and "**" crosses them.
bool path_glob_matches(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return text.empty();
  if (pattern.starts_with("**")) {
    for (size_t i = 0; i <= text.size(); ++i)
      if (path_glob_matches(pattern.substr(2), text.substr(i))) return true;
    return false;
  }
  if (pattern[0] == '*') {
    for (size_t i = 0; i <= text.size(); ++i) {
      if (path_glob_matches(pattern.substr(1), text.substr(i))) return true;
      if (i < text.size() && text[i] == '/') break;
    }
    return false;
  }
  return !text.empty() && pattern[0] == text[0] && path_glob_matches(pattern.substr(1), text.substr(1));
}

}  // namespace

bool Scope::admits(std::string_view path) const {
  auto any = [&](const std::vector<std::string>& patterns) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string& p) { return path_glob_matches(p, path); });
  };
  return any(allow) && !any(deny);
}

Status check_call(const CapabilityTable& table, std::string_view command, std::string_view window,
                  const std::optional<std::string>& webview) {
  auto refused = [&] { return fail(AppError::other(fmt::format("Command {} not allowed by ACL", command))); };
  bool remote = webview && is_remote_webview(*webview);
  auto it = table.entries.find(command);
  if (it == table.entries.end()) return refused();
  for (const Grant& g : it->second) {
    if (remote && g.local_pages_only) continue;
    bool match = std::any_of(g.windows.begin(), g.windows.end(), [&](const std::string& p) { return glob_matches(p, window); });
    if (!match && webview)
      match = std::any_of(g.webviews.begin(), g.webviews.end(), [&](const std::string& p) { return glob_matches(p, *webview); });
    if (match) return {};
  }
  return refused();
}

}  // namespace lumenarch::app
