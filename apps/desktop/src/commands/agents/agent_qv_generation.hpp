#pragma once
// The answering side of an agent's image-generation requests: the card's
// pending request, the state of the job that serves it, and the answer.
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "commands/args.hpp"
#include "json/value.hpp"
#include "records/job_records.hpp"
#include "shell/command.hpp"

namespace lumenarch::commands::agent_qv {

// The card's request when it waits for an answer; none when there is none
// or its call has been answered.
Result<std::optional<records::WorkflowGenerationRequest>> read_generation_request(const std::filesystem::path& folder,
                                                                                   const std::string& request_id);

struct GenerationRequestArgs {
  std::string request_id;
  static const ArgsInfo& args();
};
struct GenerationJobArgs {
  std::string job_id;
  std::string turn_key;
  static const ArgsInfo& args();
};
struct GenerationResponseArgs {
  std::string request_id;
  records::WorkflowGenerationRequest generation;
  json::Value response;
  static const ArgsInfo& args();
};

void agent_qv_workflow_generation_request(shell::CommandCall call);   // GenerationRequestArgs
void agent_qv_workflow_generation_job(shell::CommandCall call);       // GenerationJobArgs, DbState
void agent_qv_workflow_generation_response(shell::CommandCall call);  // GenerationResponseArgs

}  // namespace lumenarch::commands::agent_qv
