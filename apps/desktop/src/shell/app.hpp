#pragma once
// The application handle: what command bodies and background tasks reach of
// the shell. Free of Asio; see shell/asio_runtime.hpp for coroutines.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "shell/asset_scope.hpp"
#include "shell/platform.hpp"
#include "shell/runtime.hpp"
#include "shell/state_registry.hpp"

namespace lumenarch::json {
class Value;
}

namespace lumenarch::shell {

class App {
 public:
  virtual ~App() = default;

  virtual StateRegistry& state() = 0;
  virtual AssetScope& asset_scope() = 0;
  // The desktop services: opener, credential store.
  virtual Platform& platform() = 0;
  virtual Runtime& runtime() = 0;

  // The path service: the app data folder named by the application
  // identifier under the home folder's Library/Application Support.
  virtual Result<std::filesystem::path> app_data_dir() const = 0;
  // This launch's arguments, the program path first.
  virtual const std::vector<std::string>& launch_args() const = 0;

  // Broadcasts an event to every connected bridge client, in emit order.
  virtual void emit(std::string_view event, const json::Value& payload) = 0;
  // The same with a payload already written as JSON text, so that a record
  // keeps its declared key order.
  virtual void emit_json(std::string_view event, std::string_view payload_json) = 0;
  // An event meant for the window labelled `window`: every client receives
  // it with the label, and only one acting as that window takes it.
  virtual void emit_to_json(std::string_view window, std::string_view event, std::string_view payload_json) = 0;
  // The same with a payload value (written with its keys in byte order).
  void emit_to(std::string_view window, std::string_view event, const json::Value& payload);
  // Runs `task` on the main thread's event loop.
  virtual void post_main(std::move_only_function<void()> task) = 0;

  // Ends the event loop and starts the program again with this launch's
  // arguments. Called off the main thread, it does not return: the calling
  // thread waits until the process image is replaced.
  virtual void restart() = 0;
};

}  // namespace lumenarch::shell
