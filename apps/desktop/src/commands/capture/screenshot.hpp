#pragma once
// The screenshot windows and sessions: PNG encoding, the snip and pin
// windows, ending a capture, and starting one from the screen capture
// service. Free of Asio; the coroutine forms are in screenshot_async.hpp.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "commands/args.hpp"
#include "commands/capture/screenshot_state.hpp"
#include "shell/app.hpp"
#include "shell/command.hpp"
#include "shell/screen_capture.hpp"

namespace lumenarch::commands::screenshot {

inline constexpr std::string_view kCapturePage = "screenshot.html?screenshot=capture";
inline constexpr std::string_view kPinPage = "screenshot.html?screenshot=pin";
inline constexpr std::string_view kSnipTitle = "Lumenarch截图";
inline constexpr std::string_view kPinTitle = "Lumenarch贴图";
inline constexpr std::string_view kNotCaptureWindow = "此窗口不能使用截图工具";
inline constexpr std::string_view kSessionOver = "截图已结束";

// `rgba` is exactly width × height × 4 bytes.
std::expected<std::string, std::string> encode_png(std::uint32_t width, std::uint32_t height, std::string_view rgba);

// The first inner size of a pin window for an image of width × height:
// shrunk to fit 600 × 500, never enlarged, 40 added to the height, at
// least 180 × 120.
shell::LogicalSize pin_window_size(std::uint32_t width, std::uint32_t height);

// Where the pin of a region cut at (x, y), width × height, opens: its
// picture centred over the region, the window kept inside the display the
// region lies on. Logical root coordinates.
std::pair<double, double> pin_window_origin(std::uint32_t width, std::uint32_t height, double x, double y,
                                            std::span<const shell::DisplayArea> displays);

// Opens centred on the screen, or over the region whose top-left is `at`
// when the image was cut from there.
Status open_pin_window(shell::App& app, std::string png, std::uint32_t width, std::uint32_t height,
                       std::optional<std::pair<double, double>> at = std::nullopt);
// The window snip-<index>, built hidden when it does not exist yet.
Result<std::string> open_snip_window(shell::App& app, std::uint64_t index);

// The destroy handler of snip and pin windows.
void on_capture_window_event(shell::App& app, const std::string& label, shell::WindowEvent event);
// Ends a capture: snip entries dropped, snip windows hidden (told null) or
// destroyed when "main" is gone, capture_active cleared.
void broadcast_session(shell::App& app);

Status check_capture_window(std::string_view label);
Result<std::optional<std::string>> session_for_window(shell::App& app, std::string_view label);

// One start on the blocking pool: capture, drop stale snip windows, place,
// fill and tell each snip window.
Status start_capture_session(shell::App& app);

// Start-up: creates the state (a registered one is kept), attaches the
// main window's handler and starts the snip windows' pre-creation.
void register_shortcuts_at_startup(shell::App& app);

// Whether `label` is "snip-" and an unsigned decimal (a "+" may lead); the
// number.
std::optional<std::uint64_t> snip_index(std::string_view label);

// The inline commands of the snip, pin and main windows' pages.
void screenshot_record_shortcut(shell::CommandCall call);
void screenshot_image(shell::CommandCall call);
void screenshot_session(shell::CommandCall call);
void screenshot_show(shell::CommandCall call);
void screenshot_shortcut_status(shell::CommandCall call);
// Task commands.
void screenshot_start(shell::CommandCall call);
void screenshot_cancel(shell::CommandCall call);

struct RecordShortcutArgs {
  bool recording = false;
  static const ArgsInfo& args();
};
struct SessionArgs {
  std::string session;
  static const ArgsInfo& args();
};
struct CancelArgs {
  std::optional<std::string> session;
  static const ArgsInfo& args();
};

}  // namespace lumenarch::commands::screenshot
