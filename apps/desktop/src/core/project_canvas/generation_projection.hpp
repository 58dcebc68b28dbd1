#pragma once
// A generation job shown on its project canvas: the prompt card with its
// references and parent when the job starts, the output cards when its
// outputs were ingested, and the status the job's progress writes into the
// prompt card. Each takes the database lock and a write pass itself, runs in
// one transaction and emits nothing; every row has a stable id, so a replay
// finds the rows it wrote before.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "records/command_inputs.hpp"
#include "records/job_records.hpp"
#include "records/library_rows_json.hpp"

namespace lumenarch::db {
class DbState;
}  // namespace lumenarch::db

namespace lumenarch::core::project_canvas {

struct GenerationProjectionInput {
  std::string project_id;
  std::string thread_id;
  std::string generation_conversation_id;
  std::string generation_job_id;
  std::string turn_key;
  std::string prompt;
  std::optional<std::string> applied_prompt;
  std::optional<std::string> provider;
  std::vector<std::string> references;  // stored paths, in the job's order
  // By position: the card reference N was taken from; may be shorter.
  std::vector<std::optional<std::string>> reference_node_ids;
  std::optional<std::string> provider_session_id;
  std::optional<std::string> ratio;
  std::optional<records::VisualProfileRefV1> visual_profile;
  std::optional<std::string> parent_node_id;
  std::optional<std::string> parent_asset_path;
  std::optional<std::string> retry_anchor_node_id;
  std::optional<records::CreativeRelation> creative_relation;
};

struct GenerationProjection {
  std::string prompt_node_id;
  std::vector<std::string> reference_node_ids;  // per projected reference, skipped ones left out
  std::optional<std::string> parent_node_id;
};

Result<GenerationProjection> project_generation_job(db::DbState& db, const GenerationProjectionInput& input);

// Output cards right of the job's prompt card, linked by produced edges, and
// the prompt card marked "done" (its provider session replaced when one is
// given). Answers the output node ids in output order.
Result<std::vector<std::string>> project_generation_outputs(db::DbState& db, std::string_view project_id,
                                                            std::string_view thread_id,
                                                            std::string_view generation_job_id,
                                                            std::string_view turn_key,
                                                            const std::optional<std::string>& provider_session_id,
                                                            std::span<const records::AssetRecord> outputs);

// Writes the status (and a given provider session) into the job's prompt
// card in that project and thread; false, with nothing written, when there
// is no such card.
Result<bool> set_prompt_node_status(db::DbState& db, std::string_view project_id, std::string_view thread_id,
                                    std::string_view job_id, std::string_view turn_key, std::string_view status,
                                    const std::optional<std::string>& provider_session_id);

}  // namespace lumenarch::core::project_canvas
