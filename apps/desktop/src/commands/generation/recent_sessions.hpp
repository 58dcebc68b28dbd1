#pragma once
// The recent finished generation jobs with their sessions.
#include <cstdint>
#include <optional>

#include "commands/args.hpp"
#include "shell/command.hpp"

namespace lumenarch::commands::generation {

// {"limit": … or absent}
struct RecentGenSessionsArgs {
  std::optional<std::int64_t> limit;
  static const ArgsInfo& args();
};

void recent_gen_sessions(shell::CommandCall call);  // RecentGenSessionsArgs

}  // namespace lumenarch::commands::generation
