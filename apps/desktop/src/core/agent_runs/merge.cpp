/*
 * Combines two views of one run into a single record, so that a refresh cannot undo what this
 * machine already knows. The merge first checks owners, identity, launch and final asset, and only
 * then builds its result on a copy, choosing a base by status and restoring the stored values over
 * it. Download marks and the launch marker go into the merged snapshot before the ingest
 * checkpoint is judged, because that judgement is made on the merged run. The marker functions
 * here also serve callers outside the merge.
 */
#include <fmt/format.h>

#include "core/agent_runs/checkpoint.hpp"
#include "core/agent_runs/rows.hpp"
#include "records/job_records.hpp"

namespace lumenarch::core::agent_runs {

namespace {

// The text is a format string with one {} for the run id. It arrives as a parameter, so fmt cannot
// check it at compile time and fmt::runtime is needed.
AppError run_error(std::string_view what, const std::string& run_id) {
  return AppError::other(fmt::format(fmt::runtime(what), run_id));
}

json::Value opt_text(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(); }

json::Value launch_input_value(const ProjectAgentLaunchInput& in) {
  json::Object o;
  o.insert_or_assign("projectId", in.project_id);
  o.insert_or_assign("threadId", in.thread_id);
  o.insert_or_assign("launchId", in.launch_id);
  o.insert_or_assign("prompt", in.prompt);
  o.insert_or_assign("provider", in.provider);
  o.insert_or_assign("ratio", opt_text(in.ratio));
  records::write_launch_visual_profile(o, in.visual_profile);
  json::Array refs(in.reference_asset_ids.begin(), in.reference_asset_ids.end());
  o.insert_or_assign("referenceAssetIds", json::Value(std::move(refs)));
  records::write_launch_reference_node_ids(o, in.reference_node_ids);
  o.insert_or_assign("parentNodeId", opt_text(in.parent_node_id));
  o.insert_or_assign("parentAssetId", opt_text(in.parent_asset_id));
  return json::Value(std::move(o));
}

// Every one of the eleven launch values equal.
bool same_launch(const ProjectAgentLaunchInput& a, const ProjectAgentLaunchInput& b) {
  return a.project_id == b.project_id && a.thread_id == b.thread_id && a.launch_id == b.launch_id &&
         a.prompt == b.prompt && a.provider == b.provider && a.ratio == b.ratio && a.visual_profile == b.visual_profile &&
         a.reference_asset_ids == b.reference_asset_ids && a.reference_node_ids == b.reference_node_ids &&
         a.parent_node_id == b.parent_node_id && a.parent_asset_id == b.parent_asset_id;
}

// A downloaded_at of JSON null counts as no mark, so a null in the newer view does not hide a
// stored mark.
bool has_mark(const json::Value& artifact) {
  const json::Value* mark = artifact.find("downloaded_at");
  return mark && !mark->is_null();
}

json::Value* first_with_id(json::Array& artifacts, const std::string& id) {
  for (json::Value& a : artifacts) {
    const json::Value* aid = a.find("id");
    if (aid && aid->is_string() && aid->as_string() == id) return &a;
  }
  return nullptr;
}

// The stored snapshot's download marks carried into the merged one.
void carry_download_marks(const json::Value& stored, json::Value& merged) {
  const json::Value* from = stored.find("artifacts");
  if (!from || !from->is_array() || !merged.is_object()) return;
  json::Object& m = merged.as_object();
  // A merged snapshot without artifacts gets an empty array to carry marks into; a member of
  // another type is left as it is.
  if (!m.find("artifacts")) m.insert_or_assign("artifacts", json::Value::array());
  json::Value* into = m.find("artifacts");
  if (!into->is_array()) return;
  for (const json::Value& a : from->as_array()) {
    const json::Value* id = a.find("id");
    // Stored [a marked, b unmarked, c marked] with merged [a, d] ends as [a marked, d, c]: b does
    // not come back, as only marked artifacts are carried.
    if (!id || !id->is_string() || !has_mark(a)) continue;
    if (json::Value* same = first_with_id(into->as_array(), id->as_string())) {
      // A mark the merged artifact already has is kept, and its other members stay those of the
      // merged view.
      if (same->is_object() && !has_mark(*same)) same->as_object().insert_or_assign("downloaded_at", a["downloaded_at"]);
    } else {
      into->as_array().push_back(a);
    }
  }
}

}  // namespace

Status write_launch_marker(json::Value& snapshot, const ProjectAgentLaunchInput& input) {
  if (!snapshot.is_object()) return fail(AppError::other("Agent snapshot must be a JSON object"));
  snapshot.as_object().insert_or_assign(
      std::string(kLaunchMarkerKey),
      json::Value(json::Object{{"schemaVersion", json::Value(1)}, {"input", launch_input_value(input)}}));
  return {};
}

std::optional<ProjectAgentLaunchInput> read_launch_marker(const json::Value& snapshot) {
  return records::read_launch_envelope(snapshot);
}

Status check_launch_owner(const CloudAgentRun& run) {
  auto marker = read_launch_marker(run.snapshot);
  // A run whose marker is missing or does not read whole passes, as there is no owner to compare.
  if (!marker) return {};
  if (run.project_id == marker->project_id && run.thread_id == marker->thread_id &&
      run.creative_launch_id == marker->launch_id)
    return {};
  return fail(run_error("Cloud Agent run {} creative launch checkpoint does not match its owner", run.run_id));
}

Result<CloudAgentRun> merge_run_records(const CloudAgentRun& stored, const CloudAgentRun& newer) {
  TRY(check_launch_owner(stored));
  TRY(check_launch_owner(newer));
  TRY(check_run_identity(stored, newer));
  const auto stored_marker = read_launch_marker(stored.snapshot);
  if (stored_marker) {
    const auto newer_marker = read_launch_marker(newer.snapshot);
    // Only two readable markers can conflict. A newer view without one is accepted and gets the
    // stored marker back below.
    if (newer_marker && !same_launch(*newer_marker, *stored_marker))
      return fail(run_error("Cloud Agent run {} creative parent cannot change after checkpoint", newer.run_id));
  }
  // A final asset known to one side only is no conflict; the merge takes whichever is set.
  if (stored.final_asset_id && newer.final_asset_id && stored.final_asset_id != newer.final_asset_id)
    return fail(run_error("Cloud Agent run {} final asset cannot change after ingest", newer.run_id));

  // A terminal status is never replaced by another one.
  const bool base_is_stored = is_terminal_status(stored.status) && newer.status != stored.status;
  // A stored terminal status meeting a different newer one keeps the stored row as base. With
  // equal statuses, or a stored one that is not terminal, the newer view is the base and may bring
  // fresh details.
  CloudAgentRun m = base_is_stored ? stored : newer;
  // Whichever base was taken, its checkpoint goes first, since it certified a record that may
  // differ from the merged one. Only the stored checkpoint can return, at the end.
  if (m.snapshot.is_object()) m.snapshot.as_object().erase(kIngestCheckpointKey);
  // Values fixed at launch come from the stored row whatever the base is, so a newer view lacking
  // them cannot blank them.
  m.conversation_id = stored.conversation_id;
  m.skill_id = stored.skill_id;
  m.intent_prompt = stored.intent_prompt;
  m.reference_asset_ids = stored.reference_asset_ids;
  m.project_id = stored.project_id;
  m.thread_id = stored.thread_id;
  m.creative_launch_id = stored.creative_launch_id;
  m.created_at = stored.created_at;
  m.updated_at = std::max(stored.updated_at, newer.updated_at);
  m.final_asset_id = stored.final_asset_id ? stored.final_asset_id : newer.final_asset_id;
  // Feedback follows the base, except that a newer view without any does not clear the stored
  // action.
  m.feedback_action = base_is_stored || !newer.feedback_action ? stored.feedback_action : newer.feedback_action;
  carry_download_marks(stored.snapshot, m.snapshot);
  // Writing the marker fails on a snapshot that is no object, and the whole merge fails with it
  // rather than lose the marker.
  if (stored_marker) TRY(write_launch_marker(m.snapshot, *stored_marker));
  const json::Value* checkpoint = stored.snapshot.find(kIngestCheckpointKey);
  // Must stay last: the check has to see the final asset, feedback, marks and marker as they will
  // be returned. A checkpoint that no longer fits is left out without an error.
  if (checkpoint && m.snapshot.is_object() && ingest_checkpoint_valid(m, *checkpoint))
    m.snapshot.as_object().insert_or_assign(std::string(kIngestCheckpointKey), *checkpoint);
  return m;
}

}  // namespace lumenarch::core::agent_runs
