#pragma once
// The persistent state of local classification in the library database.
// Labels are the library's tags; a link of origin 'manual' is a positive
// example, a row of local_tag_rejections a negative one, and a link of
// origin 'local' a result of the classifier. Every manual change of labels
// or examples raises the revision in its own transaction, and results
// computed against an older revision are not written.
//
// Every operation locks the database for its whole run; writes take the
// library's write pass first, and those of several statements run in one
// deferred transaction.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "records/command_inputs.hpp"
#include "records/row_readers.hpp"

namespace lumenarch::db {
class Connection;
class DbState;
}  // namespace lumenarch::db

namespace lumenarch::core::classification {

inline constexpr std::string_view kTagNameMessage = "标签需为 1–40 个字符，不能包含换行";

// Surrounding white space, then every leading "#", then white space again
// removed; the rest must be 1 to 40 characters without control characters.
Result<std::string> normalize_tag_name(std::string_view raw);
// Each name in order; the first refused name is the error.
Result<std::vector<std::string>> normalize_tag_names(std::span<const std::string> names);

struct LabelExample {
  std::string asset_id;
  bool positive = false;
  friend bool operator==(const LabelExample&, const LabelExample&) = default;
};

// What judging one image found.
struct ImageJudgement {
  std::string description;                    // kept as the image's observation
  std::vector<std::string> discovered_tag_names;  // proposed for the image
  std::vector<std::string> matched_tag_ids;   // labels the image matched
};

// Every tag, by link count (descending), then name in byte order.
Result<std::vector<records::LocalLabel>> list_labels(db::DbState& db);

Status set_enabled(db::DbState& db, bool enabled);
Result<bool> is_enabled(db::DbState& db);
Result<std::int64_t> current_revision(db::DbState& db);
// Inside the caller's transaction.
Status bump_revision(db::Connection& conn);

// Ids of the images that can be judged (a thumbnail and one of the six
// still-image extensions, any letter case), oldest first; with
// `pending_only`, only those `model` has not described yet.
Result<std::vector<std::string>> candidate_assets(db::DbState& db, bool pending_only, std::string_view model);

// Retires the tag's label job only while the revision still equals
// `revision`; succeeds either way.
Status finish_label_job(db::DbState& db, std::string_view tag_id, std::int64_t revision);

// The tag of the oldest queued label job whose label is enabled, if any.
Result<std::optional<std::string>> next_label_job(db::DbState& db);

// None for an unknown asset or one without a thumbnail.
Result<std::optional<std::string>> thumb_path(db::DbState& db, std::string_view asset_id);

// Up to 2 positives, then up to 1 negative, smallest asset ids first; the
// target and images without a thumbnail are never examples.
Result<std::vector<LabelExample>> label_examples(db::DbState& db, std::string_view tag_id,
                                                 std::string_view target_asset_id);

// Writes one image's judgement: drops the 'local' links of judged labels it
// no longer matched, links the matched and discovered labels (creating the
// discovered tags that do not exist, with the proposal's definition), and
// keeps the observation. False, with nothing written, when the revision is
// no longer `expected_revision` or the asset is gone.
Result<bool> store_judgement(db::DbState& db, std::string_view asset_id, std::int64_t expected_revision,
                             const ImageJudgement& judgement, bool store_observation,
                             std::span<const std::string> judged_label_ids, std::string_view model,
                             std::span<const records::NewLabel> proposals);

}  // namespace lumenarch::core::classification
