#pragma once
// The local writes of steering and ingest that go beside the refresh: the
// user's feedback kept over what the cloud reported, the run's final asset
// linked once, and the asset an earlier ingest made of a cache file.
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "core/library/paths.hpp"
#include "records/cloud_agent_run.hpp"
#include "records/library_rows_json.hpp"

namespace lumenarch::db {
class DbState;
}

namespace lumenarch::core::agent_runs {

using records::CloudAgentRun;

inline constexpr std::string_view kAgentAssetSource = "lumenarch-agent";

// "succeeded" with "accept" in the feedback column; what the ingest and the
// final link ask, the snapshot's own feedback aside.
bool accepted_by_column(const CloudAgentRun& run);

// Stores `action` on the refreshed run's row (unless another writer settled
// it on a different terminal status meanwhile), then projects the row; the
// row as stored.
Result<CloudAgentRun> store_feedback_action(db::DbState& db, const CloudAgentRun& refreshed, std::string_view action);

// Sets the run's final asset once; a second, different asset is refused.
// The linked row is projected after the commit; the row as stored.
Result<CloudAgentRun> link_final_asset(db::DbState& db, const CloudAgentRun& run, std::string_view asset_id);

// The newest agent asset imported from `origin_path` that still reads.
Result<std::optional<records::AssetRecord>> find_imported_artifact(db::DbState& db, std::string_view origin_path);

// The asset imported from the cache file before, else the file filed as a
// new agent asset of the conversation. Imports take turns from the look-up
// to the insert, so two ingests of one file at once make one asset.
Result<records::AssetRecord> import_artifact_file(const library::LibraryPaths& paths, db::DbState& db,
                                                  const std::string& path, const std::string& conversation_id);

}  // namespace lumenarch::core::agent_runs
