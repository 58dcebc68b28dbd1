#pragma once
// The source preview: how many images of a folder carry a usable brand
// observation, and why the others do not. Reads only.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "db/connection.hpp"

namespace lumenarch::json { class Writer; }

namespace lumenarch::core::visual_profile {

struct MissingSource {
  std::string asset_id;
  std::string name;
  std::string reason;  // "no_caption" or "brand_observation_required"

  void to_json(json::Writer& w) const;
};

struct SourcePreview {
  std::vector<std::string> asset_ids;
  std::string folder_id;
  std::string folder_name;
  std::int64_t in_folder = 0;
  std::int64_t effective = 0;
  std::vector<MissingSource> missing;
  std::int64_t min_required = 1;

  void to_json(json::Writer& w) const;
};

// Under the lock it takes, so the counts come from one state of the folder.
Result<SourcePreview> preview_sources(db::DbState& db, std::string_view folder_id);

}  // namespace lumenarch::core::visual_profile
