#pragma once
// The source browser: a child webview of the main window showing ordinary
// web pages, from which images are dragged into the library. It is found by
// its label every time and, once made, lives until the program ends.
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "commands/args.hpp"
#include "net/url.hpp"
#include "records/canvas_command_inputs.hpp"
#include "shell/command.hpp"

namespace lumenarch::shell {
class App;
}

namespace lumenarch::commands::source_browser {

inline constexpr std::string_view kPanelLabel = "source-discovery";
inline constexpr std::string_view kMainWindow = "main";
// The panel's website data, inside the app data folder.
inline constexpr std::string_view kDataFolder = "source-browser";

// The page scripts (embedded from the .js files beside this one).
std::string_view candidate_finder_script();
std::string_view drag_out_script();
std::string_view dim_overlay_script();

// Trimmed and parsed; only http(s) with a host and no credentials.
Result<net::url::Url> check_source_url(std::string_view text);
bool is_allowed_source_url(const net::url::Url& url);
// Finite, x and y at least 0, width 240 to 10000, height 180 to 10000.
Status check_bounds(const records::SourceBrowserBounds& bounds);
// "<message>: <the shell's text>".
AppError with_message(std::string_view message, const AppError& shell_error);
Status eval_script(shell::App& app, const std::string& script);
// The overlay script for the dimmed flag as it stands now.
std::string dim_script();
// The process-wide dimmed flag.
bool dimmed();

struct OpenArgs {
  std::string url;
  records::SourceBrowserBounds bounds;
  static const ArgsInfo& args();
};
struct ResizeArgs {
  records::SourceBrowserBounds bounds;
  std::optional<bool> visible;
  std::optional<bool> dimmed;
  static const ArgsInfo& args();
};
struct NavigateArgs {
  std::string url;
  static const ArgsInfo& args();
};

void open_source_browser(shell::CommandCall call);      // OpenArgs
void resize_source_browser(shell::CommandCall call);    // ResizeArgs
void navigate_source_browser(shell::CommandCall call);  // NavigateArgs
void source_browser_back(shell::CommandCall call);
void source_browser_forward(shell::CommandCall call);
void reload_source_browser(shell::CommandCall call);
void stop_source_browser(shell::CommandCall call);
void hide_source_browser(shell::CommandCall call);

}  // namespace lumenarch::commands::source_browser
