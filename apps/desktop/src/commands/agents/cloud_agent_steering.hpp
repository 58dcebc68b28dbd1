#pragma once
// The user's decisions on a cloud agent run: a plan approved or rejected, a
// clarification answered, the run cancelled, the result accepted or sent
// back. Each goes to the cloud first, then the run is refreshed so that the
// reply shows it as the cloud sees it after the decision.
#include <optional>
#include <string>

#include "commands/args.hpp"
#include "shell/command.hpp"

namespace lumenarch::commands::cloud_agent {

struct DecideApprovalArgs {
  std::string run_id;
  std::string approval_id;
  bool approve = false;
  static const ArgsInfo& args();
};

struct AnswerClarificationArgs {
  std::string run_id;
  std::string clarification_id;
  std::string context_hash;
  std::string answer;
  static const ArgsInfo& args();
};

struct FeedbackArgs {
  std::string run_id;
  std::string feedback_action;
  std::optional<std::string> text;
  static const ArgsInfo& args();
};

void cloud_agent_decide_approval(shell::CommandCall call);       // DecideApprovalArgs
void cloud_agent_answer_clarification(shell::CommandCall call);  // AnswerClarificationArgs
void cloud_agent_cancel(shell::CommandCall call);                // RunIdArgs
void cloud_agent_feedback(shell::CommandCall call);              // FeedbackArgs

}  // namespace lumenarch::commands::cloud_agent
