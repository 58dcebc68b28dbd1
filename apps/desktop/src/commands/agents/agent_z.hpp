#pragma once
// The Agent Z bridge. It is open in development builds on Windows only, so
// here both commands answer why it cannot be used.
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "commands/args.hpp"
#include "shell/command.hpp"

namespace lumenarch::commands::agent_qv {

inline constexpr std::string_view kAgentZDevOnlyMessage = "Agent Z 仅在开发构建中开放";

struct AgentZSendArgs {
  std::string text;
  std::vector<std::string> images;
  std::vector<std::string> image_names;
  std::optional<std::string> engine;
  std::optional<std::string> visual_profile_id;
  static const ArgsInfo& args();
};

// The Agent Z development-build gate.
Status agent_z_disabled();

void agent_z_health(shell::CommandCall call);  // no arguments
void agent_z_send(shell::CommandCall call);    // AgentZSendArgs, DbState

}  // namespace lumenarch::commands::agent_qv
