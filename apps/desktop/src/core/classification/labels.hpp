#pragma once
// The user's edits of labels and examples. Each runs in one transaction with
// a raise of the classification revision, so a judgement in flight drops its
// result, and queues the label for judging again where that is due.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace lumenarch::db {
class DbState;
}

namespace lumenarch::core::classification {

inline constexpr std::string_view kDescriptionTooLong = "分类说明最多 600 字";
inline constexpr std::string_view kNameTaken = "同名标签已存在，请编辑已有标签";
inline constexpr std::string_view kLabelGone = "标签已不存在";
inline constexpr std::string_view kExampleCount = "请选择 1–100 张示例素材";

inline constexpr std::size_t kMaxDescriptionChars = 600;
inline constexpr std::size_t kMaxExampleAssets = 100;

// Creates the label (no `id`) or updates label `id`; a name another tag uses
// (letter case ignored) is refused. The description is stored trimmed; an
// enabled label is queued. Returns the label's id.
Result<std::string> save_label(db::DbState& db, const std::optional<std::string>& id, std::string_view name,
                               std::string_view description, bool enabled);

// Deletes the tags; their links, rejections and jobs go with them. Unknown
// ids are no error; the revision moves only when a tag was deleted.
Status delete_labels(db::DbState& db, std::span<const std::string> tag_ids);

// Marks 1 to 100 assets as positive examples of the tag (a 'manual' link,
// the rejection cleared) or negative ones (the link of any origin removed,
// a rejection recorded), and queues the tag.
Status mark_examples(db::DbState& db, std::string_view tag_id, std::span<const std::string> asset_ids,
                     bool positive);

}  // namespace lumenarch::core::classification
