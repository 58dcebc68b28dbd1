#pragma once
// The generation request: one call is one turn of one job, checked,
// planned, run on its provider and filed inside the command's task, which
// answers the job id when the turn has ended.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "commands/args.hpp"
#include "records/command_inputs.hpp"
#include "records/job_records.hpp"
#include "shell/command.hpp"

namespace lumenarch::commands::generation {

struct CreateImageArgs {
  std::string prompt;
  std::optional<std::string> prompt_raw;
  std::optional<std::vector<std::string>> dimension_sources;
  std::vector<std::string> reference_images;
  std::optional<std::vector<std::optional<std::string>>> reference_node_ids;
  bool exact_references = false;
  std::optional<std::string> media;
  std::optional<records::VideoOptions> video_options;
  std::optional<std::uint32_t> count;
  bool transparent = false;
  std::optional<std::string> session_id;
  std::optional<std::string> ratio;
  std::optional<std::string> provider;
  std::optional<std::string> project_id;
  std::optional<std::string> visual_profile_id;
  std::string job_id;
  std::optional<std::string> conversation_id;
  std::optional<std::string> anchor_session_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> creative_session_id;  // read, no effect
  std::optional<std::string> turn_key;
  std::optional<std::string> parent_node_id;
  std::optional<std::string> parent_asset_path;
  std::optional<records::CreativeRelation> creative_relation;
  std::optional<std::string> retry_anchor_node_id;
  bool internal_agent = false;

  static const ArgsInfo& args();
};

// The checks made before anything is read: media, provider and video
// options, count, transparency, ownership.
Status check_request(const CreateImageArgs& a);

void codex_create_image(shell::CommandCall call);

}  // namespace lumenarch::commands::generation
