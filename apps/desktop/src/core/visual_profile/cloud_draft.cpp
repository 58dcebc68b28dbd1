/*
 * Reads the JSON text a cloud model answered into a profile draft and stores drafts as profiles.
 * The text is first parsed into the Cloud structs, which mirror the answer's keys, and then copied
 * field by field into the draft while asset ids are checked against the evidence cards, texts are
 * shortened and scores are brought into 0 to 1. The folder save parses inside its database
 * section, whereas the inputs save takes a draft that is already built. Both take the write pass
 * before the lock and return the profile as reloaded from the database.
 */
#include "core/visual_profile/cloud_draft.hpp"

#include <algorithm>
#include <cstdint>
#include <set>

#include <fmt/format.h>

#include "base/ids.hpp"
#include "base/utf8.hpp"
#include "core/visual_profile/evidence.hpp"
#include "core/visual_profile/store.hpp"
#include "json/reader.hpp"

namespace lumenarch::core::visual_profile {

namespace {

using Ids = std::vector<std::string>;

// Category, value and polarity are required keys. A missing confidence counts as 0 and missing id
// lists as empty, and without known supporting ids the rule is dropped unless the caller keeps
// unsupported ones.
struct CloudRule {
  std::string category;
  std::string value;
  std::string polarity;
  double confidence = 0;
  Ids supporting_asset_ids;
  Ids opposing_asset_ids;
  static const json::RecordInfo& json_record() {
    using R = CloudRule;
    static const auto info = json::record<R>("CloudRule", json::Unknown::Ignore, {
        json::required<&R::category>("category"),
        json::required<&R::value>("value"),
        json::required<&R::polarity>("polarity"),
        json::defaulted<&R::confidence>("confidence"),
        json::defaulted<&R::supporting_asset_ids>("supportingAssetIds"),
        json::defaulted<&R::opposing_asset_ids>("opposingAssetIds"),
    });
    return info;
  }
};

struct CloudTheme {
  std::string value;
  Ids supporting_asset_ids;
  double coverage = 0;
  double confidence = 0;
  static const json::RecordInfo& json_record() {
    using R = CloudTheme;
    static const auto info = json::record<R>("CloudTheme", json::Unknown::Ignore, {
        json::required<&R::value>("value"),
        json::defaulted<&R::supporting_asset_ids>("supportingAssetIds"),
        json::defaulted<&R::coverage>("coverage"),
        json::defaulted<&R::confidence>("confidence"),
    });
    return info;
  }
};

struct CloudSide {
  std::string value;
  Ids asset_ids;
  static const json::RecordInfo& json_record() {
    using R = CloudSide;
    static const auto info = json::record<R>("CloudSide", json::Unknown::Ignore, {
        json::required<&R::value>("value"),
        json::defaulted<&R::asset_ids>("assetIds"),
    });
    return info;
  }
};

// The description and both sides are required, and each side needs its value, but a side may come
// without asset ids.
struct CloudConflict {
  std::string description;
  CloudSide side_a;
  CloudSide side_b;
  static const json::RecordInfo& json_record() {
    using R = CloudConflict;
    static const auto info = json::record<R>("CloudConflict", json::Unknown::Ignore, {
        json::required<&R::description>("description"),
        json::required<&R::side_a>("sideA"),
        json::required<&R::side_b>("sideB"),
    });
    return info;
  }
};

struct CloudDirection {
  std::string label;
  std::string summary;
  Ids supporting_asset_ids;
  Ids opposing_asset_ids;
  static const json::RecordInfo& json_record() {
    using R = CloudDirection;
    static const auto info = json::record<R>("CloudDirection", json::Unknown::Ignore, {
        json::required<&R::label>("label"),
        json::required<&R::summary>("summary"),
        json::defaulted<&R::supporting_asset_ids>("supportingAssetIds"),
        json::defaulted<&R::opposing_asset_ids>("opposingAssetIds"),
    });
    return info;
  }
};

// Only the schema version is required, so an answer holding nothing else still parses and gives an
// empty draft with a generated summary. The version starts at 0, which parse_cloud_draft does not
// accept.
struct CloudDraft {
  std::int32_t schema_version = 0;
  std::string summary;
  std::vector<CloudRule> visual_rules;
  std::vector<CloudTheme> content_themes;
  std::vector<CloudConflict> conflicts;
  std::vector<CloudDirection> candidate_directions;
  static const json::RecordInfo& json_record() {
    using R = CloudDraft;
    static const auto info = json::record<R>("CloudDraft", json::Unknown::Ignore, {
        json::required<&R::schema_version>("schemaVersion"),
        json::defaulted<&R::summary>("summary"),
        json::defaulted<&R::visual_rules>("visualRules"),
        json::defaulted<&R::content_themes>("contentThemes"),
        json::defaulted<&R::conflicts>("conflicts"),
        json::defaulted<&R::candidate_directions>("candidateDirections"),
    });
    return info;
  }
};

// Trimming comes before counting, so leading blanks do not use up the limit. The cut itself can
// leave a blank at the end: "ab cd" cut to 3 characters gives "ab ".
std::string cut(std::string_view text, std::size_t chars) {
  return std::string(base::utf8::take_chars(base::utf8::trim(text), chars));
}

double unit(double x) { return std::clamp(x, 0.0, 1.0); }

// The asset ids of the cards, used to filter each id list of the answer. An id that the model made
// up matches no card and disappears without an error.
class KnownIds {
 public:
  explicit KnownIds(std::span<const VisualEvidenceCard> cards) {
    for (const VisualEvidenceCard& c : cards) ids_.insert(c.asset_id);
  }
  // In order, repetitions kept.
  Ids filter(const Ids& ids) const {
    Ids out;
    for (const std::string& id : ids)
      if (ids_.contains(id)) out.push_back(id);
    return out;
  }

 private:
  std::set<std::string> ids_;
};

}  // namespace

Result<VisualProfileDraft> parse_cloud_draft(std::string_view draft_text, std::span<const VisualEvidenceCard> cards,
                                             std::string_view scope_key, bool keep_unsupported) {
  auto read = json::from_text<CloudDraft>(draft_text);
  if (!read) return fail(AppError::other("云端提炼结果无法解析: " + read.error().display()));
  const CloudDraft& cloud = *read;
  if (cloud.schema_version != 1)
    return fail(AppError::other(fmt::format("云端提炼结果版本不支持: {}", cloud.schema_version)));
  const KnownIds known(cards);

  VisualProfileDraft draft;
  // The limit counts rules as they arrive, not rules kept. Of 70 rules the last 6 are not looked
  // at, even when some of the first 64 are dropped.
  const std::size_t rules_seen = std::min(cloud.visual_rules.size(), kMaxCloudRules);
  for (std::size_t i = 0; i < rules_seen; ++i) {
    const CloudRule& r = cloud.visual_rules[i];
    Ids supporting = known.filter(r.supporting_asset_ids);
    // Dropping comes before validation, so a malformed rule without support is skipped and does
    // not fail the whole draft.
    if (supporting.empty() && !keep_unsupported) continue;
    // The check sees the value as the model sent it, before it is trimmed and cut to 200
    // characters.
    TRY(validate_rule(r.category, r.value, r.polarity));
    draft.rules.push_back(VisualRule{.id = base::ids::new_ulid_string(),
                                     .category = r.category,
                                     .value = cut(r.value, 200),
                                     .polarity = r.polarity,
                                     .confidence = unit(r.confidence),
                                     .supporting_asset_ids = std::move(supporting),
                                     .opposing_asset_ids = known.filter(r.opposing_asset_ids),
                                     .confirmed_by_user = false});
  }
  for (const CloudTheme& t : cloud.content_themes) {
    // Here the limit counts themes kept, unlike the rules above: skipped themes use up no place,
    // so a supported theme at position 70 can still get in.
    if (draft.content_themes.size() >= kMaxCloudThemes) break;
    Ids supporting = known.filter(t.supporting_asset_ids);
    // This holds whatever keep_unsupported says; that switch affects rules only.
    if (supporting.empty()) continue;
    draft.content_themes.push_back(
        ContentTheme{cut(t.value, 200), std::move(supporting), unit(t.coverage), unit(t.confidence)});
  }
  const std::size_t conflicts = std::min(cloud.conflicts.size(), kMaxCloudConflicts);
  for (std::size_t i = 0; i < conflicts; ++i) {
    const CloudConflict& c = cloud.conflicts[i];
    // The conflict stays even if filtering empties both id lists. The side values are copied as
    // sent, neither trimmed nor cut.
    draft.conflicts.push_back(EvidenceConflict{cut(c.description, 300),
                                               ConflictSide{c.side_a.value, known.filter(c.side_a.asset_ids)},
                                               ConflictSide{c.side_b.value, known.filter(c.side_b.asset_ids)}});
  }
  // The first directions in the answer's order win, and one without any known supporting asset
  // still takes a place.
  const std::size_t directions = std::min(cloud.candidate_directions.size(), kMaxCloudDirections);
  for (std::size_t i = 0; i < directions; ++i) {
    const CloudDirection& d = cloud.candidate_directions[i];
    draft.candidate_directions.push_back(CandidateDirection{cut(d.label, 120), cut(d.summary, 200),
                                                            known.filter(d.supporting_asset_ids),
                                                            known.filter(d.opposing_asset_ids)});
  }
  // The scope hash is built from the key and the cards, not from the model's answer, so two
  // different answers for the same input get the same hash.
  draft.source_scope_hash = folder_scope_hash(scope_key, cards);
  draft.summary = cut(cloud.summary, 300);
  // Covers a summary that is missing or blank. The number is that of the rules kept, so 10 rules
  // received with 4 dropped are reported as 6.
  if (draft.summary.empty()) draft.summary = fmt::format("云端模型提炼；{} 条视觉规则。", draft.rules.size());
  return draft;
}

Result<VisualProfile> save_cloud_folder_draft(db::DbState& db, std::string_view folder_id,
                                              std::span<const VisualEvidenceCard> cards, std::string_view draft_text) {
  // The pass is declared before the lock and so is released after it. Keep this order the same in
  // the functions that take both; opposite orders in two threads could leave each waiting for the
  // other.
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  auto lock = db.lock();
  db::Connection& conn = lock.conn();
  // The folder may have gone, or changed its kind or name, while the job ran.
  TRY_ASSIGN(std::string name, check_source_folder(conn, folder_id));
  // Unsupported rules are dropped for folders. A parse failure returns here, before save_profile,
  // so a bad answer stores no profile.
  TRY_ASSIGN(VisualProfileDraft draft, parse_cloud_draft(draft_text, cards, folder_id, false));
  // The count covers usable cards only, while the evidence written below is made from all cards:
  // with 10 cards of which 8 are usable, 8 is saved beside the evidence of 10.
  const auto usable = static_cast<std::int64_t>(std::count_if(cards.begin(), cards.end(), is_usable));
  TRY_ASSIGN(std::string id, save_profile(conn, folder_id, name, draft, write_evidence_items(cards), usable,
                                          kCloudModelExtractor));
  return load_profile(conn, id);
}

// No folder is checked and the draft is stored as given, so filtering and validation have to be
// done before the call.
Result<VisualProfile> save_cloud_inputs_draft(db::DbState& db, std::string_view source_key, std::string_view name,
                                              const VisualProfileDraft& draft, std::string_view source_payload,
                                              std::int64_t source_count) {
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  auto lock = db.lock();
  TRY_ASSIGN(std::string id,
             save_profile(lock.conn(), source_key, name, draft, source_payload, source_count, kCloudModelExtractor));
  return load_profile(lock.conn(), id);
}

}  // namespace lumenarch::core::visual_profile
