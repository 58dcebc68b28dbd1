#pragma once
// Following cloud agent runs: the refreshed run, the run list with its
// canvas repairs, the newest run, and the change event every run-changing
// command sends.
#include <string>

#include "commands/args.hpp"
#include "records/cloud_agent_run.hpp"
#include "shell/command.hpp"

namespace lumenarch::shell {
class App;
}

namespace lumenarch::commands::cloud_agent {

// {"runId": …}
struct RunIdArgs {
  std::string run_id;
  static const ArgsInfo& args();
};

// "creative://changed" {projectId, threadId, runId, status} for a run with
// a project and a thread; nothing otherwise.
void emit_run_changed(shell::App& app, const records::CloudAgentRun& run);

void cloud_agent_get(shell::CommandCall call);  // RunIdArgs
void cloud_agent_list(shell::CommandCall call);
void cloud_agent_latest(shell::CommandCall call);

}  // namespace lumenarch::commands::cloud_agent
