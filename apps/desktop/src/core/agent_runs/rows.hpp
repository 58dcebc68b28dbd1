#pragma once
// The local mirror of cloud agent runs: row operations over
// `cloud_agent_runs`. The single-row operations run on a connection the
// caller holds (inside its own immediate transaction when it writes);
// list_runs and the refresh write take the lock themselves.
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "records/cloud_agent_run.hpp"

namespace lumenarch::db {
class Connection;
class DbState;
}  // namespace lumenarch::db

namespace lumenarch::core::agent_runs {

using records::CloudAgentRun;
using records::StoredCloudAgentRun;

// "failed", "succeeded" and "cancelled".
bool is_terminal_status(std::string_view status);

// The row with its stored snapshot text; no row is "Query returned no rows".
Result<StoredCloudAgentRun> read_run(db::Connection& conn, std::string_view run_id);

// Identity (run, conversation, skill) and owner (project, thread, launch)
// of `a` and `b` equal, absent equal to absent only.
Status check_run_identity(const CloudAgentRun& a, const CloudAgentRun& b);

// Writes status, snapshot, feedback, final asset and updated_at without a
// condition: the caller has read the row inside the same transaction.
Status update_run_row(db::Connection& conn, const CloudAgentRun& run);

// Newest first; of equal creation times the later inserted row first.
Result<std::vector<CloudAgentRun>> list_runs(db::DbState& db, std::int64_t limit);

// The refresh's write of `merged` over the row as `base` read it: changed
// only when nobody wrote the row since. `current` is the row after the
// update, checked against `newer`'s identity in the same transaction.
struct CasOutcome {
  bool written = false;
  StoredCloudAgentRun current;
};
Result<CasOutcome> compare_and_set_run(db::DbState& db, const StoredCloudAgentRun& base, const CloudAgentRun& merged,
                                       const CloudAgentRun& newer);

}  // namespace lumenarch::core::agent_runs
