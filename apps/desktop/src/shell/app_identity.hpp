#pragma once
// What the shell is told about the program before any window exists: its
// identity and the record of the window it creates at start.
#include <optional>
#include <span>
#include <string>

#include "base/semver.hpp"

namespace lumenarch::shell {

struct AppIdentity {
  std::string product_name;  // also the main window's title
  std::string version;       // as text
  base::SemVer semver;       // the same, parsed: what the updater compares
  std::string identifier;    // reverse-domain; names the app data folder
  std::string description;
  std::string program_name;  // the executable's name
};

struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

// An image of raw RGBA pixels, row by row.
struct WindowIcon {
  unsigned width = 0;
  unsigned height = 0;
  std::span<const unsigned char> rgba;
};

enum class TitleBarStyle { Visible, Transparent, Overlay };
enum class WindowTheme { System, Light, Dark };

// A window the shell creates, as the configuration gives it. Defaults are
// the shell's own for a new window.
struct WindowConfig {
  std::string label = "main";
  std::string page = "index.html";  // relative to the front-end root
  std::string title;
  LogicalSize inner_size{800, 600};
  std::optional<LogicalSize> min_inner_size{};
  std::optional<LogicalSize> max_inner_size{};
  std::optional<double> x{}, y{};  // none: the system places it
  bool center = false;
  bool create = true;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  bool hidden_title = false;
  bool shadow = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool accept_first_mouse = false;
  // Off keeps a hidden window's page running at full speed.
  bool background_throttling = true;
  // The shell's own handling of files dragged onto the window; off leaves
  // the drop to the page.
  bool drag_drop = true;
  WindowTheme theme = WindowTheme::System;
  // Web content.
  bool javascript = true;
  bool link_previews = true;
  bool autofill = true;
  bool zoom_hotkeys = false;
  bool browser_extensions = false;
  bool incognito = false;
};

}  // namespace lumenarch::shell
