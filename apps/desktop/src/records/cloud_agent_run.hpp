#pragma once
// The local mirror of one cloud agent run: a row of `cloud_agent_runs` with
// its stored snapshot parsed, and its JSON form to the interface.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"

namespace lumenarch::json {
class Writer;
}

namespace lumenarch::records {

struct CloudAgentRun {
  std::string run_id;
  std::string conversation_id;
  std::string skill_id;
  std::string status;  // free text of the cloud's "/run/status"
  std::string intent_prompt;
  std::vector<std::string> reference_asset_ids;
  std::optional<std::string> project_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> creative_launch_id;
  std::optional<std::string> feedback_action;
  std::optional<std::string> final_asset_id;
  json::Value snapshot;  // null when the stored text does not parse
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  // The fourteen keys runId … updatedAt in the row's field order.
  void to_json(json::Writer& w) const;
};

// A run read for a later compare-and-set: the stored snapshot text travels
// with it exactly as it was read.
struct StoredCloudAgentRun {
  CloudAgentRun run;
  std::string snapshot_text;
};

}  // namespace lumenarch::records
