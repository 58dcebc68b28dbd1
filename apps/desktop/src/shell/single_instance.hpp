#pragma once
// The bridge socket doubles as the single-instance lock. The first launch
// binds it; a later launch finds it live, hands its arguments over and ends.
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace lumenarch::shell {

struct SocketClaim {
  // The listening socket (mode 0600), or -1 when another instance is live
  // and has received `handover_line`.
  int listen_fd = -1;
  bool handed_over() const { return listen_fd < 0; }
};

// Binds and listens on `path`, replacing a stale socket file (one nobody
// listens on). When a live instance answers, writes `handover_line` (one
// JSON line, with its final line feed) to it and returns a claim without a
// socket. Anything at `path` that is not a socket is left alone and refused.
Result<SocketClaim> claim_bridge_socket(const std::filesystem::path& path,
                                        const std::string& handover_line);

// Connects to the bridge socket at `path`; the caller owns the descriptor.
Result<int> connect_bridge_socket(const std::filesystem::path& path);

}  // namespace lumenarch::shell
