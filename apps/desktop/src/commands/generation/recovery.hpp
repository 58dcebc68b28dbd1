#pragma once
// Commands that take up earlier generation work by hand: retrieving the
// video of a stopped cloud job, retrieving a Dreamina task the program no
// longer follows, and continuing a Codex conversation in a terminal.
#include <optional>
#include <string>

#include "commands/args.hpp"
#include "shell/command.hpp"

namespace lumenarch::commands::generation {

// {"sessionId": …}
struct SessionIdArgs {
  std::string session_id;
  static const ArgsInfo& args();
};

// {"submitId": …, "prompt": …, "jobId": … or null}
struct RetrieveOrphanArgs {
  std::string submit_id;
  std::string prompt;
  std::optional<std::string> job_id;
  static const ArgsInfo& args();
};

// Checks the id before anything is looked up or started.
Status check_codex_session_id(std::string_view trimmed);
// The id as the tool's command line and the row id may carry it.
bool is_valid_submit_id(std::string_view id);

void open_codex_session(shell::CommandCall call);      // SessionIdArgs
void recover_cloud_video(shell::CommandCall call);     // JobIdArgs
void jimeng_retrieve_orphan(shell::CommandCall call);  // RetrieveOrphanArgs

}  // namespace lumenarch::commands::generation
