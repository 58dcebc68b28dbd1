#pragma once
// The stored runs of the local agent worker (table local_agent_runs): one
// row per run, holding the worker's latest checkpoint as compact JSON.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "db/connection.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

namespace lumenarch::core::local_agent {

inline constexpr std::string_view kSmartRefinement = "smart-refinement";
inline constexpr std::size_t kMaxCheckpointBytes = 262144;
inline constexpr std::string_view kCheckpointTooLarge = "Agent checkpoint 超过本机预览上限";

struct LocalAgentRun {
  std::string id;
  std::string skill_id;
  std::string target_asset_id;
  std::string status;
  std::string phase;
  json::Value checkpoint;  // null when the stored text is not JSON
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  void to_json(json::Writer& w) const;
};

// Inserts the run, or replaces the checkpoint, status, phase and updated_at
// of the stored one (its skill, target and creation time stay).
Status save_run(db::DbState& db, const LocalAgentRun& run);
// The run with this id; "Query returned no rows" when there is none.
Result<LocalAgentRun> get_run(db::DbState& db, std::string_view id);
// The most recently updated run of the asset and skill, or none.
Result<std::optional<LocalAgentRun>> latest_run(db::DbState& db, std::string_view asset_id, std::string_view skill_id);
// The id of the asset whose store_path is exactly `store_path`, or none.
Result<std::optional<std::string>> asset_id_by_store_path(db::DbState& db, std::string_view store_path);

}  // namespace lumenarch::core::local_agent
