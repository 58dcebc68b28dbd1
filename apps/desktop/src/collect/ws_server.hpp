#pragma once
// The collector server: a loopback WebSocket endpoint at /ws where the
// browser extension sends images, and the watcher that notices its silence.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "collect/state.hpp"

namespace lumenarch::collect::ws_server {

inline constexpr std::uint16_t kPort = 39871;
// Test runs (LUMENARCH_TEST=1) may name another port; 0 takes any.
inline constexpr std::string_view kTestPortEnv = "LUMENARCH_TEST_COLLECT_PORT";

// What one connection and all of them together may hold. The product keeps
// these values; tests shorten the waits.
struct Limits {
  std::chrono::milliseconds handshake_timeout = std::chrono::seconds(10);
  // A connection that sends no whole message for this long is closed; the
  // watcher counts the extension gone after the same silence.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(30);
  std::size_t max_connections = 64;
  // Bytes of incoming messages held by all connections at once.
  std::size_t message_budget = 256u << 20;
};

struct ServeOptions {
  std::optional<std::uint16_t> port = {};        // none: kPort or the test port
  std::shared_ptr<DownloadClient> client = {};   // none: the system's resolver
  std::function<void(std::uint16_t)> on_listening = {};
  Limits limits = {};
};

// Starts the silence watcher, then the server, each a task on the runtime.
// A server that cannot listen logs why and ends; the program goes on.
void serve(shell::App& app, std::shared_ptr<core::library::LibraryPaths> paths, std::shared_ptr<db::DbState> db,
           std::shared_ptr<CollectStatus> status, std::shared_ptr<core::projects::ActiveProject> active,
           ServeOptions options = {});

}  // namespace lumenarch::collect::ws_server
