#pragma once
// The headless shell: main-thread event loop, runtime, state registry, the
// command bridge on a Unix socket (also the single-instance lock), events,
// the asset scope, the platform services and restart.
#include <filesystem>
#include <functional>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "shell/app.hpp"
#include "shell/app_identity.hpp"
#include "shell/asset_table.hpp"
#include "shell/command.hpp"

namespace lumenarch::shell {

struct ShellConfig {
  AppIdentity identity;            // identifier: kAppIdentifier, or a test's own
  // The windows created at start ("main"); the window registry builds them.
  std::vector<WindowConfig> windows;
  // Patterns the asset protocol allows from the start: "$APPDATA/**" is the
  // app data folder with everything below it.
  std::vector<std::string> asset_scope;
  std::vector<std::string> args;   // this launch's arguments, program path first
  std::string cwd;                 // this launch's working folder
  // Bridge socket; empty means $LUMENARCH_BRIDGE_SOCKET, else bridge.sock
  // in the app data folder.
  std::filesystem::path socket_path;
  // Bridge clients connected at once; later ones are closed at once.
  size_t max_clients = 1024;
  // Bytes of requests the bridge holds at once: lines being read, calls not
  // answered yet and answers not written yet. A line is read on only while
  // it fits; one that could never fit is refused.
  size_t request_budget = size_t{768} << 20;
  unsigned worker_threads = 4;
  unsigned blocking_threads = 0;   // 0: one per core, at least 4
  // None means Platform::system for the identifier's app data folder.
  std::optional<Platform> platform;
  // The desktop form: every window a real one whose page comes from `pages`
  // (or from the development server). Off: the headless form.
  bool desktop = false;
  AssetTable pages;
  bool dev_server = false;
};

struct ShellHandlers {
  // Called on the main thread for every call; false means the name is not
  // a command, and the shell answers "Command {} not found".
  std::function<bool(CommandCall&&)> invoke;
  // Runs once on the main thread before any call is served.
  std::function<Status(App&)> setup;
  // A later launch's arguments (program path first) and working folder.
  std::function<void(App&, std::vector<std::string>, std::string)> second_instance;
  // Winds the program down after the loop and the bridge have ended, and
  // ends the process with the status; it does not return. A lost display
  // calls it on the main thread from inside the toolkit, which must not be
  // gone back to.
  std::function<void(App&, int status)> end;
};

// The app data folder for `identifier`: $HOME/Library/Application Support/<identifier>.
Result<std::filesystem::path> app_data_dir_for(const std::string& identifier);
// The bridge socket path the shell and the bridge client agree on.
Result<std::filesystem::path> default_socket_path(const std::string& identifier);

class Shell final : public App {
 public:
  // Claims the bridge socket. Returns null when another instance is live:
  // this launch's arguments were handed over and the caller should exit 0.
  static Result<std::unique_ptr<Shell>> build(ShellConfig config, ShellHandlers handlers);
  ~Shell() override;

  // Runs the setup step, then the event loop until it ends. Returns the
  // process exit status; a restart replaces the process and never returns.
  int run();
  // Ends the event loop (from any thread).
  void quit();

  const std::filesystem::path& socket_path() const;
  const AppIdentity& identity() const;
  const std::vector<WindowConfig>& windows() const;

  StateRegistry& state() override;
  AssetScope& asset_scope() override;
  Platform& platform() override;
  Runtime& runtime() override;
  Result<std::filesystem::path> app_data_dir() const override;
  const std::vector<std::string>& launch_args() const override;
  void emit(std::string_view event, const json::Value& payload) override;
  void emit_json(std::string_view event, std::string_view payload_json) override;
  void emit_to_json(std::string_view window, std::string_view event, std::string_view payload_json) override;
  void post_main(std::move_only_function<void()> task) override;
  void restart() override;

  struct Impl;

 private:
  explicit Shell(std::unique_ptr<Impl> impl);
  void broadcast(std::string_view line);
  void start_desktop();
  // The X server went away: said, and the program ends as on quit.
  void on_display_lost(std::string why);
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumenarch::shell
