/*
 * Answers three commands from the interface: whether the extension is connected, how the
 * collector's server stands, and where the extension folder lies. The first two only read the
 * shared CollectStatus.
 */
#include "commands/capture/extension.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "collect/state.hpp"
#include "commands/frame.hpp"
#include "shell/app.hpp"
#include "shell/platform.hpp"

namespace lumenarch::commands::capture {

void extension_status(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto status, f.state<collect::CollectStatus>("status"));
  std::move(f).answer(status->connected.load());
}

void CollectorStatusAnswer::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("state", state);
  w.field("port", port);
  w.field("owner", owner);
  w.field("error", error);
  w.field("connected", connected);
  w.end_object();
}

void collector_status(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto status, f.state<collect::CollectStatus>("status"));
  // Taken once as a copy, so phase, port, owner and error belong together; the connected flag is
  // loaded separately and may be slightly newer.
  const collect::ServerState server = status->server_state();
  using Phase = collect::ServerState::Phase;
  CollectorStatusAnswer a;
  // Any phase besides the three tested here is shown as "starting".
  a.state = server.phase == Phase::Listening   ? "listening"
            : server.phase == Phase::PortTaken ? "port_taken"
            : server.phase == Phase::Stopped   ? "stopped"
                                               : "starting";
  a.port = server.port;
  // Empty text leaves the optional unset, which keeps "none" distinct from a value.
  if (!server.owner.empty()) a.owner = server.owner;
  if (!server.error.empty()) a.error = server.error;
  a.connected = status->connected.load();
  std::move(f).answer(a);
}

void extension_folder_path(shell::CommandCall call) {
  Frame f(std::move(call));
  auto resources = f.app().platform().resources().resource_dir();
  if (!resources) return f.fail(fmt::format("解析 resource_dir 失败: {}", resources.error()));
  // Only the path is built; whether the folder exists is not checked.
  std::move(f).answer(base::utf8::from_lossy((*resources / "extension").string()));
}

}  // namespace lumenarch::commands::capture
