#pragma once
// The local mirror of one cloud agent run: a row of `cloud_agent_runs` with
// its stored snapshot parsed. One record serves the canvas projection, the
// artifact choice, the row operations and the interface (its to_json).
#include <string>

#include "records/library_rows_json.hpp"

namespace lumenarch::records {

using CloudAgentRun = CloudAgentRunRecord;

// A run read for a later compare-and-set: the stored snapshot text travels
// with it exactly as it was read.
struct StoredCloudAgentRun {
  CloudAgentRun run;
  std::string snapshot_text;
};

}  // namespace lumenarch::records
