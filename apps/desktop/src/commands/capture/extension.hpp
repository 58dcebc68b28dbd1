#pragma once
// What the interface shows of the browser extension.
#include <cstdint>
#include <optional>
#include <string>

#include "json/write.hpp"
#include "shell/command.hpp"

namespace lumenarch::commands::capture {

// Whether the extension counts as connected.
void extension_status(shell::CommandCall call);

// The collector as the person needs to know it: "starting", "listening",
// "port_taken" (with the holder where the system tells) or "stopped".
struct CollectorStatusAnswer {
  std::string state = "starting";
  std::uint64_t port = 0;
  std::optional<std::string> owner;
  std::optional<std::string> error;
  bool connected = false;
  void to_json(json::Writer& w) const;
};
void collector_status(shell::CommandCall call);
// The folder the user installs the extension from.
void extension_folder_path(shell::CommandCall call);

}  // namespace lumenarch::commands::capture
