#pragma once
// The recent finished generation jobs, newest first, each with the history
// of its generation session.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/generation/gen_job.hpp"
#include "db/connection.hpp"
#include "records/job_records.hpp"
#include "records/library_rows_json.hpp"

namespace lumenarch::json {
class Writer;
}  // namespace lumenarch::json

namespace lumenarch::core::library {

inline constexpr std::int64_t kRecentRowsExamined = 200;

struct RecentGenSession {
  generation::GenJob job;
  std::string status;  // the row's
  std::optional<std::string> error;  // the row's
  std::optional<std::string> session_id;
  std::vector<records::GenerationTurn> turns;
  std::vector<records::PromptedAssetRecord> ref_assets;

  void to_json(json::Writer& w) const;  // 21 keys
};

// None gives 30; below 2 gives 1; above 100 gives 100.
std::int64_t recent_sessions_limit(std::optional<std::int64_t> limit);

// The session of the job's newest filed output, for a job that carries
// none of its own.
Result<std::optional<std::string>> session_of_job_outputs(db::Connection& conn, std::string_view job_id);

// Only the 200 newest rows are examined. A failed session look-up or
// history is logged and that entry goes without one; a failed reference
// lookup of a video job fails the list.
Result<std::vector<RecentGenSession>> recent_gen_sessions(db::DbState& db, std::optional<std::int64_t> limit,
                                                         const std::filesystem::path& annotations);

}  // namespace lumenarch::core::library
