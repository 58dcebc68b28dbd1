#pragma once
// A headless browser driven over its DevTools pipe: messages are JSON texts
// ended by NUL, written to the browser's descriptor 3 and read from its
// descriptor 4. The reading is an operation on the runtime (no thread of its
// own); events are delivered in order on a strand of their own, so a handler
// may itself wait for an answer. The browser runs in its own process group,
// recorded like every child, and ends with the pipe.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "json/value.hpp"
#include "shell/runtime.hpp"

namespace lumenarch::shell {

struct BrowserLaunch {
  std::string program = "chromium";
  std::filesystem::path data_dir;  // --user-data-dir
  // Every call is answered within this limit, else it fails.
  std::chrono::milliseconds limit{std::chrono::seconds(30)};
};

// An event: the method, its parameters and the session it came from (empty:
// the browser itself).
using DevtoolsEvent = std::function<void(const std::string& method, const json::Value& params, const std::string& session)>;

// The browser's arguments for `launch`; --no-sandbox only when running as root.
std::vector<std::string> browser_arguments(const BrowserLaunch& launch);

class DevtoolsPipe {
 public:
  // Starts the browser. Events reach `on_event` from the first message on.
  static Result<std::shared_ptr<DevtoolsPipe>> launch(Runtime& rt, const BrowserLaunch& launch, DevtoolsEvent on_event);
  ~DevtoolsPipe();  // ends the browser's process group
  DevtoolsPipe(const DevtoolsPipe&) = delete;
  DevtoolsPipe& operator=(const DevtoolsPipe&) = delete;

  // Sends a call and waits for its answer ("result"); a protocol error, the
  // browser's end or the limit fail it.
  Result<json::Value> call(std::string_view method, json::Object params = {}, std::string_view session = {});
  // Sends a call whose answer nobody waits for.
  Status send(std::string_view method, json::Object params = {}, std::string_view session = {});
  // The browser's process group.
  int group() const;
  // The browser is gone: every later call fails.
  bool ended() const;

  struct State;

 private:
  explicit DevtoolsPipe(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace lumenarch::shell
