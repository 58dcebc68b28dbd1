#pragma once
// A cloud agent run shown on the canvas it was launched from: the agent
// prompt card with its references and parent at launch, the agent-group card
// rewritten from the run's JSON at every change, and one asset card per
// imported artifact. Each operation takes the database lock and a write pass
// itself and emits nothing; every row has a stable id, so a replay finds the
// rows it wrote before and keeps their places.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "records/canvas_command_inputs.hpp"
#include "records/canvas_rows_json.hpp"
#include "records/cloud_run_records.hpp"
#include "records/library_rows_json.hpp"

namespace lumenarch::db {
class DbState;
}  // namespace lumenarch::db

namespace lumenarch::core::project_canvas {

struct AgentLaunchProjection {
  std::string prompt_node_id;
  std::vector<std::string> reference_node_ids;  // in reference order, skipped entries left out
  std::optional<std::string> parent_node_id;
};

// The artifact that stands for a run's result, with its index in the run's
// visible artifact list.
struct PrimaryAgentArtifact {
  std::string artifact_id;
  std::string role;
  std::size_t position = 0;
  friend bool operator==(const PrimaryAgentArtifact&, const PrimaryAgentArtifact&) = default;
};

Result<AgentLaunchProjection> project_agent_launch(db::DbState& db, const records::ProjectAgentLaunchInput& launch);

// Rewrites the run's agent-group card, the prompt card's status and the
// run's thread link; then, once the run has a final asset, adds it to the
// project and projects its primary artifact. A run without project, thread
// or launch id is left alone.
Status project_agent_run(db::DbState& db, const records::CloudAgentRun& run);

// The agent-group payload text of the run, bounded to the card's windows.
std::string agent_group_payload_json(const records::CloudAgentRun& run);

std::optional<PrimaryAgentArtifact> render_manifest_outputs(const records::CloudAgentRun& run);

// Places the artifact's card under the run's agent-group card and records
// which asset and card the artifact became; answers the card's id. The card
// stays when the record step fails.
Result<std::string> project_agent_artifacts(db::DbState& db, std::string_view run_id, std::string_view artifact_id,
                                            std::string_view role, std::size_t position,
                                            const records::AssetRecord& asset);
// The card step alone: for runs whose artifacts have no mapping rows.
Result<std::string> place_agent_artifact(db::DbState& db, std::string_view run_id, std::string_view artifact_id,
                                         std::string_view role, std::size_t position,
                                         const records::AssetRecord& asset);
// The mapping step alone: fills a missing asset or card of the artifact's
// row (or writes the row); a stored one that differs is refused.
Status record_agent_artifact_asset(db::DbState& db, std::string_view run_id, std::string_view artifact_id,
                                   std::string_view asset_id, std::string_view node_id);

// The given id when present, else agent-reference:{launch}:0:{i}.
std::string agent_reference_node_id(const std::optional<std::string>& node_id, std::string_view launch_id,
                                    std::size_t i);
// The node, or NotFound "reference node {id}".
Result<records::CanvasNode> require_reference_node_found(std::optional<records::CanvasNode> found,
                                                         std::string_view node_id);

}  // namespace lumenarch::core::project_canvas
