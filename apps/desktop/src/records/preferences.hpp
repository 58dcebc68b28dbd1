#pragma once
// Arguments of the cloud agent start and of the draft visual-profile update
// (camelCase keys): the preference capsule with its scope and facts, the
// text of a text-rewrite run and the edited rules of a draft profile. The
// readers check keys and types only; the commands check the values.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/reader.hpp"
#include "json/value.hpp"

namespace lumenarch::records {

// One stated or learnt preference (open).
struct PreferenceFact {
  std::string category;
  std::string value;
  double confidence = 0;
  std::uint32_t evidence_count = 0;
  bool is_explicit = false;

  static const json::RecordInfo& json_record();
  friend bool operator==(const PreferenceFact&, const PreferenceFact&) = default;
};

// What a capsule applies to (open); no project when missing or null.
struct PreferenceScope {
  std::optional<std::string> project_id;

  static const json::RecordInfo& json_record();
  friend bool operator==(const PreferenceScope&, const PreferenceScope&) = default;
};

// The preferences handed to one cloud agent run (open).
struct PreferenceCapsule {
  std::uint8_t schema_version = 0;
  PreferenceScope scope;
  std::vector<PreferenceFact> preferred;
  std::vector<PreferenceFact> avoid;
  std::vector<PreferenceFact> workflow;
  std::string generated_at;
  std::string expires_at;

  static const json::RecordInfo& json_record();
  // The `preferenceCapsule` argument: missing or null gives none.
  static json::ReadResult<std::optional<PreferenceCapsule>> read_opt(const json::Value& v);
  friend bool operator==(const PreferenceCapsule&, const PreferenceCapsule&) = default;
};

// One rule of a draft visual profile as the user edited it (open). The
// defaults apply to missing keys only; an explicit null is refused.
struct RuleEdit {
  std::string category;
  std::string value;
  std::string polarity;
  double confidence = 0;
  std::vector<std::string> supporting_asset_ids;
  std::vector<std::string> opposing_asset_ids;
  bool confirmed_by_user = false;

  static const json::RecordInfo& json_record();
  // The `rules` argument, in array order.
  static json::ReadResult<std::vector<RuleEdit>> read_list(const json::Value& v);
  friend bool operator==(const RuleEdit&, const RuleEdit&) = default;
};

// The text a text-rewrite run works on (closed).
struct AgentTextRewrite {
  std::string source;

  static const json::RecordInfo& json_record();
  // The `textRewrite` argument: missing or null gives none.
  static json::ReadResult<std::optional<AgentTextRewrite>> read_opt(const json::Value& v);
  friend bool operator==(const AgentTextRewrite&, const AgentTextRewrite&) = default;
};

}  // namespace lumenarch::records
