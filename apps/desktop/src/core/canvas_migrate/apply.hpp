#pragma once
// One source put onto its project canvas: the project, its canvas and the
// planned thread made to exist, then the generation turns or the agent run
// projected through the canvas model's own projections. Every unit commits
// by itself; undoing a partial source is the failed-source cleanup's job.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "core/canvas_migrate/inventory.hpp"
#include "core/canvas_migrate/plan.hpp"
#include "json/value.hpp"
#include "records/command_inputs.hpp"
#include "records/library_rows_json.hpp"

namespace lumenarch::db {
class DbState;
}

namespace lumenarch::core::canvas_migrate {

inline constexpr std::string_view kDefaultThreadTitle = "历史创作";
inline constexpr std::size_t kThreadTitleMaxChars = 64;

// The sources planned into one thread: how many, and the earliest (by
// created_at, then key), as walking the plan's sources finds them.
struct ThreadSources {
  std::size_t count = 0;
  std::string earliest_key;
  std::int64_t earliest_at = 0;
};
using ThreadTally = std::unordered_map<std::string, ThreadSources>;

// One walk of the plan's sources for every thread, so that a run does not
// walk them again for each thread it makes.
ThreadTally tally_threads(const BackfillPlan& plan, const SourceInventory& inventory);

struct ApplyTarget {
  std::string_view project_id;
  std::string_view source_key;
  std::string_view kind;
  std::string_view source_id;
  std::string_view thread_id;
  // The run's tally of the plan; without one, the plan's sources are walked.
  const ThreadTally* threads = nullptr;
};

// The ids of the canvas nodes the projection placed or reused, in order.
Result<std::vector<std::string>> apply_source(db::DbState& db, const SourceInventory& inventory,
                                              const BackfillPlan& plan, const ApplyTarget& target);

// How many source keys are planned into the thread.
std::size_t count_thread_sources(const std::map<std::string, PlannedSource>& sources, std::string_view thread_id);

// The first non-blank line of `candidate`, its words joined by one space and
// cut to the title length; the default title when there is none.
std::string thread_title(std::string_view candidate);

// The asset, or none when it is missing or cannot be read.
std::optional<records::AssetRecord> lookup_asset(db::DbState& db, std::string_view asset_id);

// The flat visual profile members of an agent run object, all three or none.
std::optional<records::VisualProfileRefV1> run_visual_profile(const json::Value* run);

}  // namespace lumenarch::core::canvas_migrate
