#pragma once
// What the collector shares: the extension's status, and the state every
// connection of the collector server is handed.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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

// What became of the collector's listening socket.
struct ServerState {
  enum class Phase { Starting, Listening, PortTaken, Stopped };
  Phase phase = Phase::Starting;
  std::uint16_t port = 0;
  std::string owner;  // who holds a taken port, where the system tells
  std::string error;  // why it is not listening
};

// Whether the extension counts as connected, and when it last spoke.
struct CollectStatus {
  using Clock = std::chrono::steady_clock;

  std::mutex mutex;
  std::optional<Clock::time_point> last_message;  // under `mutex`
  std::atomic<bool> connected{false};
  ServerState server;  // under `mutex`
  int links = 0;       // open WebSocket connections, under `mutex`

  void set_server(ServerState s) {
    std::lock_guard lock(mutex);
    server = std::move(s);
  }
  ServerState server_state() {
    std::lock_guard lock(mutex);
    return server;
  }
  void link_opened() {
    std::lock_guard lock(mutex);
    ++links;
  }
  // A connection ended: true when it was the last one and the extension
  // counted as connected, which it no longer does.
  bool link_closed() {
    {
      std::lock_guard lock(mutex);
      if (--links > 0) return false;
      last_message.reset();
    }
    return connected.exchange(false);
  }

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
