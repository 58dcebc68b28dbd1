#pragma once
// A run's local image task carried out on this machine: the pending task of
// the refreshed run generated with the Codex or Dreamina tool, kept in the
// local cache, uploaded to the address the cloud issues and reported; a
// failure of the generation is reported instead. Answers the run as the
// final refresh shows it.
#include "shell/command.hpp"

namespace lumenarch::commands::cloud_agent {

void cloud_agent_execute_local_task(shell::CommandCall call);  // RunIdArgs

}  // namespace lumenarch::commands::cloud_agent
