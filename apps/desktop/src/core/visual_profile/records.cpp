/*
 * Holds the JSON forms of the visual profile records and the check a rule must pass. The to_json
 * methods write objects key by key, and the json_record methods declare which keys a reader
 * expects. The list functions at the end turn whole lists into text and back through these two.
 * Where a type has both methods their key names must agree, because a list that does not read
 * comes back empty rather than as an error.
 */
#include "core/visual_profile/records.hpp"

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "json/write.hpp"

namespace lumenarch::core::visual_profile {

namespace {

// Counted in characters, not bytes, and inclusive.
constexpr std::size_t kMaxRuleChars = 200;

// All or nothing: one bad element makes the whole list empty. A caller cannot tell that result
// from a stored "[]".
template <class T>
std::vector<T> read_list(std::string_view text) {
  auto r = json::from_text<std::vector<T>>(text);
  return r ? std::move(*r) : std::vector<T>{};
}

// Counterpart of read_list; for record types the keys come from their to_json.
template <class T>
std::string write_list(const std::vector<T>& items) {
  return json::to_json_string(items);
}

// Exact, case-sensitive comparison against a fixed word list.
bool one_of(std::string_view s, std::span<const std::string_view> words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

}  // namespace

// Every key is written whatever its value, so an unopposed rule still carries an empty
// opposingAssetIds list.
void VisualRule::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("id", id);
  w.field("category", category);
  w.field("value", value);
  w.field("polarity", polarity);
  w.field("confidence", confidence);
  w.field("supportingAssetIds", supporting_asset_ids);
  w.field("opposingAssetIds", opposing_asset_ids);
  w.field("confirmedByUser", confirmed_by_user);
  w.end_object();
}

// The description is a function-local static, built once on the first call, so the returned
// reference stays valid for the rest of the program; the other json_record methods work the same
// way. All four keys are required, so a new one added here would make lists written without it
// read as empty.
const json::RecordInfo& ContentTheme::json_record() {
  using R = ContentTheme;
  static const auto info = json::record<R>("ContentTheme", json::Unknown::Ignore,
                                           {
                                               json::required<&R::value>("value"),
                                               json::required<&R::supporting_asset_ids>("supportingAssetIds"),
                                               json::required<&R::coverage>("coverage"),
                                               json::required<&R::confidence>("confidence"),
                                           });
  return info;
}

// Writes each key that json_record requires, so a written theme can be read back.
void ContentTheme::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("value", value);
  w.field("supportingAssetIds", supporting_asset_ids);
  w.field("coverage", coverage);
  w.field("confidence", confidence);
  w.end_object();
}

// The ids are under "assetIds" here, not "supportingAssetIds" as in themes and directions.
const json::RecordInfo& ConflictSide::json_record() {
  using R = ConflictSide;
  static const auto info = json::record<R>("ConflictSide", json::Unknown::Ignore,
                                           {
                                               json::required<&R::value>("value"),
                                               json::required<&R::asset_ids>("assetIds"),
                                           });
  return info;
}

void ConflictSide::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("value", value);
  w.field("assetIds", asset_ids);
  w.end_object();
}

// Both sides are read through ConflictSide::json_record, so a fault in either one fails the
// conflict and with it the whole list.
const json::RecordInfo& EvidenceConflict::json_record() {
  using R = EvidenceConflict;
  static const auto info = json::record<R>("EvidenceConflict", json::Unknown::Ignore,
                                           {
                                               json::required<&R::description>("description"),
                                               json::required<&R::side_a>("sideA"),
                                               json::required<&R::side_b>("sideB"),
                                           });
  return info;
}

// side_a holds the larger group when the local baseline made the conflict; with equal counts it is
// the value that comes first in byte order.
void EvidenceConflict::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("description", description);
  w.field("sideA", side_a);
  w.field("sideB", side_b);
  w.end_object();
}

// Both id lists must be present even when empty, and to_json below always writes them.
const json::RecordInfo& CandidateDirection::json_record() {
  using R = CandidateDirection;
  static const auto info = json::record<R>("CandidateDirection", json::Unknown::Ignore,
                                           {
                                               json::required<&R::label>("label"),
                                               json::required<&R::summary>("summary"),
                                               json::required<&R::supporting_asset_ids>("supportingAssetIds"),
                                               json::required<&R::opposing_asset_ids>("opposingAssetIds"),
                                           });
  return info;
}

void CandidateDirection::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("label", label);
  w.field("summary", summary);
  w.field("supportingAssetIds", supporting_asset_ids);
  w.field("opposingAssetIds", opposing_asset_ids);
  w.end_object();
}

// Also used for the sections inside a caption payload: one section without a title or body makes
// evidence_payload reject the whole caption, and the card built from it is then empty.
const json::RecordInfo& EvidenceSection::json_record() {
  using R = EvidenceSection;
  static const auto info = json::record<R>("EvidenceSection", json::Unknown::Ignore,
                                           {
                                               json::required<&R::title>("title"),
                                               json::required<&R::body>("body"),
                                           });
  return info;
}

// Describes the form write_evidence_item produces, so key names have to change in both places.
// textFallback is the one optional key because the writer leaves it out when the card has no
// fallback text; the other keys are written for every card.
const json::RecordInfo& VisualEvidenceCard::json_record() {
  using R = VisualEvidenceCard;
  static const auto info = json::record<R>("VisualEvidenceCard", json::Unknown::Ignore,
                                           {
                                               json::required<&R::asset_id>("assetId"),
                                               json::required<&R::caption_id>("captionId"),
                                               json::required<&R::caption_hash>("captionHash"),
                                               json::required<&R::sections>("sections"),
                                               json::required<&R::dimensions>("dimensions"),
                                               json::optional<&R::text_fallback>("textFallback"),
                                               json::required<&R::parse_status>("parseStatus"),
                                               json::required<&R::source_class>("sourceClass"),
                                           });
  return info;
}

// The rules, themes, conflicts and directions are nested as full objects through their own
// to_json, so a key renamed there changes this output too.
void VisualProfile::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("id", id);
  w.field("projectId", project_id);
  w.field("folderId", folder_id);
  w.field("name", name);
  w.field("version", version);
  w.field("status", status);
  w.field("extractor", extractor);
  w.field("summary", summary);
  w.field("sourceCount", source_count);
  w.field("ruleCount", rule_count);
  w.field("createdAt", created_at);
  w.field("confirmedAt", confirmed_at);
  w.field("sourceScopeHash", source_scope_hash);
  w.field("sourceAssetIds", source_asset_ids);
  w.field("sourceRequirements", source_requirements);
  w.field("rules", rules);
  w.field("contentThemes", content_themes);
  w.field("conflicts", conflicts);
  w.field("candidateDirections", candidate_directions);
  w.end_object();
}

// The same twelve keys that open the full profile, in the same order, without the source details
// and the four lists. Keep both in step when a shared field changes.
void VisualProfileSummary::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("id", id);
  w.field("projectId", project_id);
  w.field("folderId", folder_id);
  w.field("name", name);
  w.field("version", version);
  w.field("status", status);
  w.field("extractor", extractor);
  w.field("summary", summary);
  w.field("sourceCount", source_count);
  w.field("ruleCount", rule_count);
  w.field("createdAt", created_at);
  w.field("confirmedAt", confirmed_at);
  w.end_object();
}

// Checks category, then polarity, then length, and reports only the first failure. The value is
// measured but not altered, and its trimmed form is not handed back.
Status validate_rule(std::string_view category, std::string_view value, std::string_view polarity) {
  if (!one_of(category, kCategories)) return fail(AppError::other(fmt::format("未知视觉类别：{}", category)));
  if (!one_of(polarity, kPolarities)) return fail(AppError::other(fmt::format("未知规则强度：{}", polarity)));
  // Surrounding blanks do not count: 200 characters with blanks around them pass, 201 fail, and a
  // value of blanks alone counts as 0 and fails.
  std::size_t chars = base::utf8::char_count(base::utf8::trim(value));
  if (chars < 1 || chars > kMaxRuleChars) return fail(AppError::other(std::string(kRuleLengthMessage)));
  return {};
}

// Like the three readers after it, returns an empty list for text that does not parse, so no error
// reaches the caller.
std::vector<ContentTheme> read_content_themes(std::string_view text) { return read_list<ContentTheme>(text); }
std::vector<EvidenceConflict> read_conflicts(std::string_view text) { return read_list<EvidenceConflict>(text); }
std::vector<CandidateDirection> read_candidate_directions(std::string_view text) {
  return read_list<CandidateDirection>(text);
}
// Reads a plain JSON array of strings, with no record description involved.
std::vector<std::string> read_asset_ids(std::string_view text) { return read_list<std::string>(text); }

// An empty list is written as "[]", here and in the writers below, and reads back as an empty
// list.
std::string write_content_themes(const std::vector<ContentTheme>& themes) { return write_list(themes); }
std::string write_conflicts(const std::vector<EvidenceConflict>& conflicts) { return write_list(conflicts); }
std::string write_candidate_directions(const std::vector<CandidateDirection>& directions) {
  return write_list(directions);
}
std::string write_asset_ids(const std::vector<std::string>& ids) { return write_list(ids); }

}  // namespace lumenarch::core::visual_profile
