#pragma once
// The job list of the interface and the two commands on single jobs: the
// unfinished jobs, dismissing a finished row, cancelling a job that runs in
// this process.
#include <string>

#include "commands/args.hpp"
#include "shell/command.hpp"

namespace lumenarch::commands::generation {

// {"jobId": …}
struct JobIdArgs {
  std::string job_id;
  static const ArgsInfo& args();
};

void list_gen_jobs(shell::CommandCall call);
void dismiss_gen_job(shell::CommandCall call);      // JobIdArgs
void cancel_codex_create(shell::CommandCall call);  // JobIdArgs

}  // namespace lumenarch::commands::generation
