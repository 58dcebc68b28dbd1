#pragma once
// The canvas side of a cloud agent run that survives every refresh: the
// launch marker kept in the snapshot, the merge of a stored run with a newer
// view of it, the ingest checkpoint that certifies a whole-group ingest, and
// the projection onto the canvas after a refresh.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "json/value.hpp"
#include "records/canvas_command_inputs.hpp"
#include "records/cloud_agent_run.hpp"

namespace lumenarch::db {
class Connection;
class DbState;
}  // namespace lumenarch::db

namespace lumenarch::core::agent_runs {

using records::CloudAgentRun;
using records::ProjectAgentLaunchInput;

inline constexpr std::string_view kLaunchMarkerKey = records::LAUNCH_ENVELOPE_KEY;
inline constexpr std::string_view kIngestCheckpointKey = "_lumenarchAgentIngestV1";

// ---- Launch marker ----------------------------------------------------------

// Sets the marker to {schemaVersion 1, input}, absent values as null.
Status write_launch_marker(json::Value& snapshot, const ProjectAgentLaunchInput& input);
// None unless the marker reads whole; never fails.
std::optional<ProjectAgentLaunchInput> read_launch_marker(const json::Value& snapshot);
// A readable marker must name the run's project, thread and launch.
Status check_launch_owner(const CloudAgentRun& run);

// The stored run `stored` merged with a newer view `newer` of it; a refusal
// leaves both as they were.
Result<CloudAgentRun> merge_run_records(const CloudAgentRun& stored, const CloudAgentRun& newer);

// ---- Ingest checkpoint --------------------------------------------------------

// "succeeded" with feedback "accept" (the column, else the snapshot's).
bool run_accepted_and_settled(const CloudAgentRun& run);
// Something is visible and every visible artifact carries a download mark.
bool visible_artifacts_downloaded(const CloudAgentRun& run);
// "{run}:{id}:{sha256}|…" over the visible artifacts, or none.
std::optional<std::string> ingest_fingerprint(const CloudAgentRun& run);
bool ingest_checkpoint_valid(const CloudAgentRun& run, const json::Value& candidate);
// Every visible artifact mapped to a member asset and a card of the run's thread.
Result<bool> visible_artifacts_mapped(db::Connection& conn, const CloudAgentRun& run);
// The stored run, with a checkpoint written when it now qualifies.
Result<CloudAgentRun> write_ingest_checkpoint(db::DbState& db, const CloudAgentRun& run);
// The run's state onto its canvas, then the checkpoint; the stored run.
Result<CloudAgentRun> project_and_checkpoint_run(db::DbState& db, const CloudAgentRun& run);

// Repairs the canvas cards and checkpoints of listed runs; failures are
// logged, and a run whose checkpoint was written is replaced by its row.
void recover_listed_runs(db::DbState& db, std::vector<CloudAgentRun>& runs);

}  // namespace lumenarch::core::agent_runs
