#pragma once
// The JSON of generation jobs and sessions, of the requests handed to the
// cloud and to agents, and the small list helpers those callers share.
// Entry writers write one key of an enclosing object (with its comma).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "records/command_inputs.hpp"
#include "records/library_rows_json.hpp"
#include "records/preferences.hpp"

namespace lumenarch::records {

// How a job relates to the asset it started from.
enum class CreativeRelation { Continued, Retry, Branch };

std::string_view creative_relation_text(CreativeRelation r);

// One rule item of a visual profile capsule.
struct VisualRuleValue {
  std::string category;
  std::string value;
  std::string polarity;

  bool operator==(const VisualRuleValue&) const = default;

  // Entry `key` (must, prefer, avoid): the list of rules.
  static void write_list_entry(json::Writer& w, std::string_view key,
                               std::span<const VisualRuleValue> rules);
  static const json::RecordInfo& json_record();
};

// The compact form of a confirmed visual profile. The hash is computed by
// the capsule builder; the writers copy it.
struct VisualProfileCapsule {
  std::uint8_t schema_version = 1;
  std::string profile_id;
  std::int64_t version = 0;
  std::string source_scope_hash;
  std::string summary;
  std::vector<VisualRuleValue> must;
  std::vector<VisualRuleValue> prefer;
  std::vector<VisualRuleValue> avoid;
  std::vector<std::string> content_themes;
  std::string hash;

  bool operator==(const VisualProfileCapsule&) const = default;

  void to_json(json::Writer& w) const;
  // The reader takes the capsule as written: all ten keys required, other
  // keys skipped, the hash, schema version and polarities not checked.
  static json::ReadResult<VisualProfileCapsule> from_json_text(std::string_view text) {
    return json::from_text<VisualProfileCapsule>(text);
  }
  static json::ReadResult<VisualProfileCapsule> from_value(const json::Value& value) {
    return json::from_value<VisualProfileCapsule>(value);
  }
  static const json::RecordInfo& json_record();
  // Entry `visualProfileCapsule` of a cloud agent request: the capsule or null.
  static void write_entry(json::Writer& w, const std::optional<VisualProfileCapsule>& capsule);
};

// Entries shared by the job record and the session records.
void write_video_options(json::Writer& w, const std::optional<json::Value>& video_options);
void write_creative_relation(json::Writer& w, std::optional<CreativeRelation> relation);
// `visual_profile`: the capsule, or null.
void write_visual_profile(json::Writer& w, const std::optional<VisualProfileCapsule>& capsule);
void write_reference_node_ids(json::Writer& w, std::span<const std::optional<std::string>> ids);

// One turn of a generation session.
struct GenerationTurn {
  std::optional<std::string> submit_id;
  std::optional<std::string> project_id;
  std::optional<std::string> provider;
  std::vector<std::optional<std::string>> reference_node_ids;
  std::string prompt;
  std::string media;
  std::optional<json::Value> video_options;
  std::optional<std::string> ratio;
  std::optional<std::string> turn_key;
  std::optional<std::string> applied_prompt;
  std::optional<std::string> prompt_raw;
  std::vector<std::string> images;
  std::vector<std::string> references;             // key omitted when empty
  std::vector<PromptedAssetRecord> ref_assets;     // key omitted when empty

  void to_json(json::Writer& w) const;
  // Entry `turns`: the array of turns.
  static void write_turns_entry(json::Writer& w, std::span<const GenerationTurn> turns);
};

// An agent's image-generation request. Its reader refuses keys other than
// the four below; its value form writes the keys in byte order.
struct WorkflowGenerationRequest {
  std::string id;
  std::string prompt;
  std::vector<std::string> images;
  std::optional<std::string> ratio;

  bool operator==(const WorkflowGenerationRequest&) const = default;

  json::Value to_json() const;
  // Members in any order; a repeated key fails; positions in the errors.
  static json::ReadResult<WorkflowGenerationRequest> from_json_text(std::string_view text) {
    return json::from_text<WorkflowGenerationRequest>(text);
  }
  static json::ReadResult<WorkflowGenerationRequest> from_value(const json::Value& value) {
    return json::from_value<WorkflowGenerationRequest>(value);
  }
  static const json::RecordInfo& json_record();
};

// `VideoOptions` as a JSON value (keys in byte order when written).
json::Value video_options_to_json(const VideoOptions& options);

// Entry `visual_profile` of the prompt and agent-group payloads: the
// reference or null.
void write_visual_profile_ref_entry(json::Writer& w, const std::optional<VisualProfileRefV1>& ref);

// Entries `viewport` and `capture` of an HTML layout render request; the
// caller follows them with its own `background` entry.
void write_viewport(json::Writer& w, const HtmlLayoutOptions& options);
void write_capture(json::Writer& w, const HtmlLayoutOptions& options);

// The `visualProfile` and `referenceNodeIds` members of a launch input
// built as a JSON object value.
void write_launch_visual_profile(json::Object& input, const std::optional<VisualProfileRefV1>& ref);
void write_launch_reference_node_ids(json::Object& input, std::span<const std::optional<std::string>> ids);

// A preference-fact list under `key` (preferred, avoid, workflow).
void write_request_entry(json::Writer& w, std::string_view key, std::span<const PreferenceFact> facts);

// One reference uploaded for an HTML layout or unified agent run.
struct CloudAgentUploadedReference {
  std::string artifact_id;
  std::string token;
  std::uint64_t ordinal = 0;
  std::string mime;
  std::uint64_t bytes = 0;
  std::string sha256;
};

// Entry `references` of a cloud agent request.
void write_references_entry(json::Writer& w, std::span<const CloudAgentUploadedReference> refs);

// The delivered images and the delivery state of an agent card.
struct AgentCardImage {
  std::string path;
  std::optional<std::string> name;
};

struct AgentCardDelivery {
  std::optional<std::string> session_id;
  bool delivered = false;
  std::optional<std::string> notice;
};

void write_images_entry(json::Writer& w, std::span<const AgentCardImage> images);
void write_delivery_entry(json::Writer& w, const std::optional<AgentCardDelivery>& delivery);

// ---- list helpers ----

// The texts of `first`, then of `second`, each text once (first occurrence
// wins), at most `limit` of them.
std::vector<std::string> next_unique_texts(std::span<const std::string> first,
                                           std::span<const std::string> second, std::size_t limit);

std::vector<std::string> collect_asset_strings(std::span<const AssetRecord> assets);
// The stored paths of the assets that have one.
std::vector<std::string> collect_reference_paths(std::span<const AssetRecord> assets);

// One line read as one whole JSON value after trimming white space; none
// when it does not read.
std::optional<json::Value> parse_json_line(std::string_view line);
// Every line of `output` that reads as JSON (lines split at line feeds, a
// trailing carriage return removed).
std::vector<json::Value> collect_orphan_tasks(std::string_view output);

// "{category}={value}" for each rule.
std::vector<std::string> collect_capsule_lines(std::span<const VisualRuleValue> rules);

// The rules whose polarity equals `polarity`, as capsule items: category
// copied, value trimmed, polarity set to `polarity`.
template <class Rule>
std::vector<VisualRuleValue> collect_rules(std::span<const Rule> rules, std::string_view polarity);

// The tag ids of label records.
template <class Label>
std::vector<std::string> collect_label_ids(std::span<const Label> labels) {
  std::vector<std::string> out;
  out.reserve(labels.size());
  for (const auto& l : labels) out.push_back(l.id);
  return out;
}

// For the reference at `position` (from 1) with an optional name: the name
// trimmed of white space and then of leading "@"; when something remains,
// the pair ("@{name}", "@图{position}").
std::optional<std::pair<std::string, std::string>> numbered_name(std::size_t position,
                                                                 const std::optional<std::string>& name);

// Trims Unicode white space at both ends.
std::string trim_white_space(std::string_view text);

template <class Rule>
std::vector<VisualRuleValue> collect_rules(std::span<const Rule> rules, std::string_view polarity) {
  std::vector<VisualRuleValue> out;
  for (const auto& r : rules) {
    if (r.polarity != polarity) continue;
    out.push_back(VisualRuleValue{r.category, trim_white_space(r.value), std::string(polarity)});
  }
  return out;
}

}  // namespace lumenarch::records
