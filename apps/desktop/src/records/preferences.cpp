/*
 * Describes how preference capsules, rule edits and text-rewrite requests are read from JSON
 * values that are already parsed. Each record type has a table that ties JSON keys to members and
 * says whether a key is required, optional or defaulted, and what happens to unknown keys. The
 * `read_opt` and `read_list` functions hand a value to the generic reader, which works from these
 * tables. Renaming a key here changes the accepted format, while a member can be renamed freely.
 */
#include "records/preferences.hpp"

namespace lumenarch::records {

// All five keys are required, so a fact lacking just its confidence fails to read. The member is
// `is_explicit` because `explicit` is a reserved word in C++; the JSON key keeps the short form.
const json::RecordInfo& PreferenceFact::json_record() {
  using R = PreferenceFact;
  static const auto info = json::record<R>("PreferenceFact", json::Unknown::Ignore,
                                           {
                                               json::required<&R::category>("category"),
                                               json::required<&R::value>("value"),
                                               json::required<&R::confidence>("confidence"),
                                               json::required<&R::evidence_count>("evidenceCount"),
                                               json::required<&R::is_explicit>("explicit"),
                                           });
  return info;
}

// An empty object is a valid scope, one that names no project.
const json::RecordInfo& PreferenceScope::json_record() {
  using R = PreferenceScope;
  static const auto info = json::record<R>("PreferenceScope", json::Unknown::Ignore,
                                           {
                                               json::optional<&R::project_id>("projectId"),
                                           });
  return info;
}

// The scope and the three fact lists must be present even when they have nothing to say: `"avoid":
// []` reads, a missing `avoid` does not. The table compares neither the schema version nor the
// expiry time with anything.
const json::RecordInfo& PreferenceCapsule::json_record() {
  using R = PreferenceCapsule;
  static const auto info = json::record<R>("PreferenceCapsule", json::Unknown::Ignore,
                                           {
                                               json::required<&R::schema_version>("schemaVersion"),
                                               json::required<&R::scope>("scope"),
                                               json::required<&R::preferred>("preferred"),
                                               json::required<&R::avoid>("avoid"),
                                               json::required<&R::workflow>("workflow"),
                                               json::required<&R::generated_at>("generatedAt"),
                                               json::required<&R::expires_at>("expiresAt"),
                                           });
  return info;
}

// Two layers come back: the outer result tells whether the value could be read, the inner optional
// whether there was a capsule. JSON null is a successful read with no capsule.
json::ReadResult<std::optional<PreferenceCapsule>> PreferenceCapsule::read_opt(const json::Value& v) {
  return json::from_value<std::optional<PreferenceCapsule>>(v);
}

// An edit with just category, value and polarity is complete; the confidence, the asset id lists
// and the user confirmation fall back to defaults when their keys are missing.
const json::RecordInfo& RuleEdit::json_record() {
  using R = RuleEdit;
  static const auto info = json::record<R>("RuleEdit", json::Unknown::Ignore,
                                           {
                                               json::required<&R::category>("category"),
                                               json::required<&R::value>("value"),
                                               json::required<&R::polarity>("polarity"),
                                               json::defaulted<&R::confidence>("confidence"),
                                               json::defaulted<&R::supporting_asset_ids>("supportingAssetIds"),
                                               json::defaulted<&R::opposing_asset_ids>("opposingAssetIds"),
                                               json::defaulted<&R::confirmed_by_user>("confirmedByUser"),
                                           });
  return info;
}

// One result covers the whole list, so callers get no separate outcome per edit.
json::ReadResult<std::vector<RuleEdit>> RuleEdit::read_list(const json::Value& v) {
  return json::from_value<std::vector<RuleEdit>>(v);
}

// Unlike the other records here, this one refuses unknown keys: an object with `source` and one
// more key fails instead of having the extra key skipped. A new member therefore needs its table
// entry before any sender uses it.
const json::RecordInfo& AgentTextRewrite::json_record() {
  using R = AgentTextRewrite;
  static const auto info = json::record<R>("AgentTextRewrite", json::Unknown::Reject,
                                           {
                                               json::required<&R::source>("source"),
                                           });
  return info;
}

// As with the capsule, null means that no rewrite was given and is not an error.
json::ReadResult<std::optional<AgentTextRewrite>> AgentTextRewrite::read_opt(const json::Value& v) {
  return json::from_value<std::optional<AgentTextRewrite>>(v);
}

}  // namespace lumenarch::records
