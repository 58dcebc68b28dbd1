/*
 * Writes one cloud agent run as a JSON object with camelCase keys in a fixed order.
 */
#include "records/cloud_agent_run.hpp"

#include "json/write.hpp"

namespace lumenarch::records {

// CloudAgentRun is an alias, so this defines to_json of CloudAgentRunRecord itself. The
// snapshot_text of a StoredCloudAgentRun is not written.
void CloudAgentRun::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("runId", run_id);
  w.field("conversationId", conversation_id);
  w.field("skillId", skill_id);
  w.field("status", status);
  w.field("intentPrompt", intent_prompt);
  w.field("referenceAssetIds", reference_asset_ids);
  w.field("projectId", project_id);
  w.field("threadId", thread_id);
  w.field("creativeLaunchId", creative_launch_id);
  w.field("snapshot", snapshot);
  w.field("feedbackAction", feedback_action);
  w.field("finalAssetId", final_asset_id);
  w.field("createdAt", created_at);
  w.field("updatedAt", updated_at);
  w.end_object();
}

}  // namespace lumenarch::records
