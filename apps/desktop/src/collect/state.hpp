#pragma once
// What the collector shares: the extension's status, and the state every
// connection of the collector server is handed.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

namespace lumenarch::core::library {
struct LibraryPaths;
}
namespace lumenarch::core::projects {
class ActiveProject;
}
namespace lumenarch::db {
class DbState;
}
namespace lumenarch::shell {
class App;
}

namespace lumenarch::collect {

// Whether the extension counts as connected, and when it last spoke.
struct CollectStatus {
  using Clock = std::chrono::steady_clock;

  std::mutex mutex;
  std::optional<Clock::time_point> last_message;  // under `mutex`
  std::atomic<bool> connected{false};

  // A text message arrived: true when the extension was not connected.
  bool heard(Clock::time_point now) {
    {
      std::lock_guard lock(mutex);
      last_message = now;
    }
    return !connected.exchange(true);
  }
  // One watcher look: true when this silence ends the connection (once per
  // silence).
  bool check_silence(Clock::time_point now, Clock::duration limit) {
    {
      std::lock_guard lock(mutex);
      if (!last_message || now - *last_message <= limit) return false;
      last_message.reset();
    }
    return connected.exchange(false);
  }
};

namespace ws_server {

struct DownloadClient;

struct CollectorState {
  shell::App* app = nullptr;
  std::shared_ptr<core::library::LibraryPaths> paths;
  std::shared_ptr<db::DbState> db;
  std::shared_ptr<DownloadClient> client;
  std::shared_ptr<CollectStatus> status;
  std::shared_ptr<core::projects::ActiveProject> active;
};

}  // namespace ws_server
}  // namespace lumenarch::collect
