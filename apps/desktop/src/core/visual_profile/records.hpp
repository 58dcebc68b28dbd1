#pragma once
// The records of a visual profile, the JSON texts of its columns and the
// check every edited or cloud-made rule passes.

#include <array>
#include <utility>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "json/reader.hpp"
#include "records/preferences.hpp"

namespace lumenarch::json { class Writer; }

namespace lumenarch::core::visual_profile {

inline constexpr std::array<std::string_view, 7> kCategories = {"composition", "light",  "palette", "mood",
                                                                 "material",    "medium", "layout"};
inline constexpr std::array<std::string_view, 3> kPolarities = {"must", "prefer", "avoid"};

// A rule's category as the person reads it; an unknown one as stored.
constexpr std::string_view category_label(std::string_view category) {
  constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"composition", "构图"}, {"light", "光线"},  {"palette", "色彩"}, {"mood", "氛围"},
      {"material", "材质"},    {"medium", "类型"}, {"layout", "版式"},
  };
  for (auto [key, label] : kLabels)
    if (key == category) return label;
  return category;
}

inline constexpr std::string_view kRuleLengthMessage = "规则内容需在 1–200 字之间";

using records::RuleEdit;

struct VisualRule {
  std::string id{};  // as stored
  std::string category;
  std::string value;
  std::string polarity;
  double confidence = 0;
  std::vector<std::string> supporting_asset_ids{};
  std::vector<std::string> opposing_asset_ids{};
  bool confirmed_by_user = false;

  void to_json(json::Writer& w) const;
  bool operator==(const VisualRule&) const = default;
};

struct ContentTheme {
  std::string value;
  std::vector<std::string> supporting_asset_ids;
  double coverage = 0;
  double confidence = 0;

  static const json::RecordInfo& json_record();
  void to_json(json::Writer& w) const;
  bool operator==(const ContentTheme&) const = default;
};

struct ConflictSide {
  std::string value;
  std::vector<std::string> asset_ids;

  static const json::RecordInfo& json_record();
  void to_json(json::Writer& w) const;
  bool operator==(const ConflictSide&) const = default;
};

struct EvidenceConflict {
  std::string description;
  ConflictSide side_a;
  ConflictSide side_b;

  static const json::RecordInfo& json_record();
  void to_json(json::Writer& w) const;
  bool operator==(const EvidenceConflict&) const = default;
};

struct CandidateDirection {
  std::string label;
  std::string summary;
  std::vector<std::string> supporting_asset_ids;
  std::vector<std::string> opposing_asset_ids;

  static const json::RecordInfo& json_record();
  void to_json(json::Writer& w) const;
  bool operator==(const CandidateDirection&) const = default;
};

struct EvidenceSection {
  std::string title;
  std::string body;

  static const json::RecordInfo& json_record();
  bool operator==(const EvidenceSection&) const = default;
};

// One evidence card of a profile's source payload.
struct VisualEvidenceCard {
  std::string asset_id;
  std::string caption_id;
  std::string caption_hash;
  std::vector<EvidenceSection> sections;
  std::map<std::string, std::string> dimensions;
  std::optional<std::string> text_fallback;  // absent or null: none
  std::string parse_status;
  std::string source_class;

  static const json::RecordInfo& json_record();
  bool operator==(const VisualEvidenceCard&) const = default;
};

// What an extractor hands to the store to be saved as a new draft.
struct VisualProfileDraft {
  std::string source_scope_hash;
  std::string summary;
  std::vector<VisualRule> rules;  // each with its id already made
  std::vector<ContentTheme> content_themes;
  std::vector<EvidenceConflict> conflicts;
  std::vector<CandidateDirection> candidate_directions;
};

// One stored profile, whole.
struct VisualProfile {
  std::string id;
  std::optional<std::string> project_id;  // legacy provenance only
  std::string folder_id;                  // the source key
  std::string name;
  std::int64_t version = 0;
  std::string status;
  std::string extractor;
  std::string summary;
  std::int64_t source_count = 0;
  std::int64_t rule_count = 0;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> confirmed_at;
  std::string source_scope_hash;
  std::vector<std::string> source_asset_ids;
  std::optional<std::string> source_requirements;
  std::vector<VisualRule> rules;
  std::vector<ContentTheme> content_themes;
  std::vector<EvidenceConflict> conflicts;
  std::vector<CandidateDirection> candidate_directions;

  // The compact JSON form the interface receives.
  void to_json(json::Writer& w) const;
};

// One row of the profile list.
struct VisualProfileSummary {
  std::string id;
  std::optional<std::string> project_id;
  std::string folder_id;
  std::string name;
  std::int64_t version = 0;
  std::string status;
  std::string extractor;
  std::string summary;
  std::int64_t source_count = 0;
  std::int64_t rule_count = 0;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> confirmed_at;

  void to_json(json::Writer& w) const;
};

// The rule check: category, then polarity, then the length of the value
// without its surrounding white space (1 to 200 characters). Only checks;
// the value that is stored keeps its spaces.
Status validate_rule(std::string_view category, std::string_view value, std::string_view polarity);

// Column readers: a malformed text (not an array, a missing key, a wrong
// type anywhere) reads as an empty list.
std::vector<ContentTheme> read_content_themes(std::string_view text);
std::vector<EvidenceConflict> read_conflicts(std::string_view text);
std::vector<CandidateDirection> read_candidate_directions(std::string_view text);
std::vector<std::string> read_asset_ids(std::string_view text);

// Column writers: compact arrays in the records' key order; non-finite
// numbers as null.
std::string write_content_themes(const std::vector<ContentTheme>& themes);
std::string write_conflicts(const std::vector<EvidenceConflict>& conflicts);
std::string write_candidate_directions(const std::vector<CandidateDirection>& directions);
std::string write_asset_ids(const std::vector<std::string>& ids);

}  // namespace lumenarch::core::visual_profile
