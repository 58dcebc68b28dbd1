#pragma once
// Starting a unified agent run from a project canvas: the start command's
// own checks, the preparation of the run's inputs, and the creation flow
// that launches, creates, uploads, enqueues and registers the run.
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "commands/args.hpp"
#include "records/cloud_agent_run.hpp"
#include "records/command_inputs.hpp"
#include "records/preferences.hpp"
#include "shell/command.hpp"

namespace lumenarch::commands::cloud_agent {

inline constexpr std::string_view kUnifiedSkill = "lumenarch-unified-agent";
inline constexpr std::string_view kUnifiedSkillVersion = "0.1.0";
inline constexpr std::string_view kUnifiedRuntime = "qvm";
inline constexpr std::size_t kMaxReferences = 8;

// The arguments of cloud_agent_start, in the order they are read.
struct StartArgs {
  std::string intent_prompt;
  std::vector<records::CloudAgentReferenceRequest> references;
  std::optional<std::string> ratio;
  std::optional<std::string> project_id;
  std::optional<std::string> image_provider;
  std::optional<records::PreferenceCapsule> preference_capsule;
  std::optional<std::string> visual_profile_id;
  std::optional<std::string> skill_id;
  std::optional<std::string> agent_runtime;
  std::optional<records::HtmlLayoutOptions> html_options;
  std::optional<records::AgentTextRewrite> text_rewrite;
  std::optional<std::string> thread_id;
  std::optional<std::string> parent_node_id;
  std::optional<std::string> parent_asset_id;
  static const ArgsInfo& args();
};

// What the creation flow receives; the HTML options are always settled.
struct StartRequest {
  std::string intent_prompt;
  std::vector<records::CloudAgentReferenceRequest> references;
  records::HtmlLayoutOptions html_options;
  std::optional<std::string> ratio;
  std::optional<std::string> project_id;
  std::optional<std::string> visual_profile_id;
  std::optional<records::AgentTextRewrite> text_rewrite;
  std::optional<std::string> thread_id;
  std::optional<std::string> parent_node_id;
  std::optional<std::string> parent_asset_id;
};

// The command's checks of skill, runtime, placement, count and HTML output,
// in that order; nothing is read or sent.
Result<StartRequest> start_request(StartArgs a);

void cloud_agent_start(shell::CommandCall call);  // StartArgs

}  // namespace lumenarch::commands::cloud_agent
