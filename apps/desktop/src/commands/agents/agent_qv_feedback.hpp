#pragma once
// The application's side of the two-phase plan protocol: the feedback an
// agent reads before it commits a draft, and the check of that commit.
#include <cstdint>
#include <optional>
#include <string>

#include "commands/args.hpp"
#include "shell/command.hpp"

namespace lumenarch::commands::agent_qv {

struct FeedbackArgs {
  std::string request_id;
  std::uint32_t revision = 0;
  std::string text;
  std::optional<std::string> error;
  static const ArgsInfo& args();
};

void agent_qv_workflow_feedback(shell::CommandCall call);  // FeedbackArgs

}  // namespace lumenarch::commands::agent_qv
