#pragma once
// Reads of tags: one asset's tags, and tags with their visible-asset counts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "db/connection.hpp"

namespace lumenarch::json { class Writer; }

namespace lumenarch::core::library {

struct AssetTagEntry {
  std::string name;
  std::string source;  // who made the tag: 'manual' or 'auto'
  std::string origin;  // who assigned it: 'legacy', 'manual' or 'local'

  void to_json(json::Writer& w) const;
  bool operator==(const AssetTagEntry&) const = default;
};

struct TagCount {
  std::string id;
  std::string name;
  std::int64_t count = 0;

  void to_json(json::Writer& w) const;
  bool operator==(const TagCount&) const = default;
};

// Ordered by tag source, then name.
Result<std::vector<AssetTagEntry>> list_asset_tags(db::DbState& db, std::string_view asset_id);
// `source` defaults to 'auto'; 'all' lists every source, zero counts included
// when no project is given.
Result<std::vector<TagCount>> list_tags(db::DbState& db, const std::optional<std::string>& source,
                                        const std::optional<std::string>& project_id);

}  // namespace lumenarch::core::library
