#pragma once
// The desktop form of the shell: GTK 3 top-level windows with one WebKitGTK
// view each, the pages' URL schemes (the embedded front end and the asset
// protocol), and the page bridge `window.__LUMENARCH__`. The toolkit's
// headers stay in the desktop_*.cpp files.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "shell/asset_table.hpp"

namespace boost::asio {
class io_context;
}

namespace lumenarch::shell {

class App;
class AssetScope;
class Runtime;
class Webviews;
class Windows;
struct CommandCall;

// Initialises GTK on the X11 display of $DISPLAY; false when there is none
// to reach. Call once, on the main thread, before Desktop::start.
bool desktop_display_reachable();
// "GTK 3.24.38, WebKitGTK 2.50.6", for the start-up line.
std::string desktop_toolkit_versions();

// The embedded pages' scheme and the asset protocol's.
inline constexpr std::string_view kPagesScheme = "lumenarch-app";
inline constexpr std::string_view kAssetScheme = "lumenarch-asset";
// Calls whose raw-bytes payload travels as a request body instead of text.
inline constexpr std::string_view kCallScheme = "lumenarch-ipc";
// Where a development build started with LUMENARCH_DEV_SERVER=1 finds its pages.
inline constexpr std::string_view kDevServerOrigin = "http://localhost:1420";

struct DesktopConfig {
  AssetTable pages;
  bool dev_server = false;
  // Where the pages' own storage and cache live (in the app data folder).
  std::filesystem::path data_dir = {};
};

// What the pages reach of the rest of the shell.
struct DesktopHost {
  // Dispatches a page's call (answering "not found" itself).
  std::function<void(CommandCall&&)> invoke;
  Runtime* runtime = nullptr;  // the blocking pool serves the file reads
  AssetScope* scope = nullptr;
  App* app = nullptr;
  // The X server went away; the shell ends the program.
  std::function<void(std::string why)> display_lost = {};
};

// The image download of a child view of the desktop form (its
// WebKitWebView*) with the view's own session: `callback` runs once, on the
// main thread, as the browser image downloader's does. Main thread; `url`
// is an admitted http(s) address.
using DesktopCaptureCallback = void (*)(void* context, const unsigned char* bytes, size_t length, const char* error);
void desktop_capture_image(void* web_view, const char* url, void* context, DesktopCaptureCallback callback);
// Those downloads not yet cleaned up.
size_t desktop_captures_pending();

// The child webviews of the desktop form, laid over their window's page:
// the desktop started in this process hands them to the platform made
// after it (none when no desktop started, or once taken).
std::unique_ptr<Webviews> take_desktop_webviews();

// What a child webview of the desktop form gives code written against the
// platform's view: its WebKitWebView*, null once its window is gone. Main
// thread.
class DesktopPlatformView {
 public:
  virtual void* platform_view() = 0;

 protected:
  ~DesktopPlatformView() = default;
};

class Desktop {
 public:
  // A test run's call that evaluates `script` (a function body; its result,
  // awaited when a Promise, is the answer) in the page of `window`.
  static constexpr std::string_view kEvaluateCommand = "lumenarch_test.evaluate";
  // A test run's call answering how many of WebKit's objects had their last
  // reference dropped off the main thread.
  static constexpr std::string_view kStrayReleasesCommand = "lumenarch_test.stray_releases";
  static std::uint64_t stray_releases();

  static Result<std::unique_ptr<Desktop>> start(DesktopConfig config);
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // The window registry whose rows are real windows. Once.
  std::unique_ptr<Windows> make_windows();
  // Before run; the host's objects outlive the loop.
  void attach(DesktopHost host);
  // The main thread's loop: GLib's main context and `main_io` served
  // together until `main_io` is stopped.
  void run(boost::asio::io_context& main_io);
  // Any thread: an event for every page, or for the one window's page, in
  // the order of the calls.
  void emit(std::string_view event, std::string_view payload_json, std::optional<std::string_view> window);
  // The test call above; any thread.
  void evaluate(CommandCall&& call);

  struct Impl;

 private:
  explicit Desktop(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumenarch::shell
