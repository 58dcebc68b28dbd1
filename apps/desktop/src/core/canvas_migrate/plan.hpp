#pragma once
// Where every discovered source will land: its target project and the
// creative thread it shares with the sources tied to it through shared
// assets. Pure: the same inventory always gives the same plan.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/canvas_migrate/inventory.hpp"

namespace lumenarch::core::canvas_migrate {

inline constexpr std::uint64_t kUnscopedShardLimit = 1000;
inline constexpr std::string_view kSystemProjectId = "system-unarchived-creations";
inline constexpr std::string_view kSystemProjectTitle = "未归档创作";
inline constexpr double kEstimateCellWidth = 340.0;
inline constexpr double kEstimateCellHeight = 280.0;

struct BackfillPlan {
  std::string unscoped_shard_rule;
  std::map<std::string, PlannedSource> sources = {};  // by source key
  std::map<std::string, std::string> project_titles = {};
  std::uint64_t deterministic_correlations = 0;
  std::uint64_t deterministic_merges = 0;
  std::map<std::string, std::uint64_t> estimated_nodes = {};
  std::map<std::string, std::uint64_t> source_counts = {};
  std::map<std::string, std::set<std::string>> project_threads = {};
  friend bool operator==(const BackfillPlan&, const BackfillPlan&) = default;
};

BackfillPlan plan(const SourceInventory& inventory);

// The root of `key`'s group; compresses the path it walks.
std::string find_root(std::unordered_map<std::string, std::string>& parents, const std::string& key);

// The calendar year (UTC) of the day holding `seconds`; 1970 for times at or
// before the epoch and for days after the year 262143.
std::int64_t source_year(std::int64_t seconds);

struct CanvasExtent {
  double width = 0;
  double height = 0;
};
// The box a canvas of `nodes` estimated nodes takes, in estimate cells.
CanvasExtent estimated_extent(std::uint64_t nodes);

}  // namespace lumenarch::core::canvas_migrate
