#pragma once
// The tag writes of local classification that the library's tag editor uses:
// tags are also classification labels, so a manual change of an asset's tags
// records positive examples (links of origin 'manual') and negative ones
// (rejections), queues the labels that gained an example and raises the
// classification revision.

#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace lumenarch::db {
class DbState;
}

namespace lumenarch::core::classification {

inline constexpr std::string_view kTagSourceMessage = "无效标签来源";

// Replaces the asset's tags of `source` ("manual" or "auto") with `names`, in
// one transaction: names cleaned by normalize_tag_name, tags found by name
// ignoring ASCII case or created, removed links recorded as rejections,
// listed tags linked with origin 'manual' (an existing link keeps its
// origin), a label job for each new link, and the revision raised. Nothing
// is written when a name or the source is refused.
Status set_asset_tags_manual(db::DbState& db, std::string_view asset_id, std::span<const std::string> names,
                             std::string_view source);

}  // namespace lumenarch::core::classification
